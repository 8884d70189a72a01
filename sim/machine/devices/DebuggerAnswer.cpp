// The halt side of the optional hardware debugger: it intercepts the CPUID
// query (EAX 0xBACCD00B, EBX 2, ECX the halt code) and answers in SI. A
// nonzero answer releases the halt. Without the key no debugger answers, and
// a halt shows its endless display.
//
// Scenario: "machine.debugger_answer": 16-bit value for every query.
#include "sim/machine/Machine.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

namespace {
constexpr uint32_t kQueryEax = 0xBACCD00B;
constexpr uint32_t kQueryEbx = 2;
}  // namespace

Installer ParseDebuggerAnswer(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  const uint16_t answer = uint16_t(ReadNumber(*section, path, 0xFFFF));
  return [answer](Platform &platform) {
    platform.Cpu().debuggerQuery = [answer](uint32_t eax, uint32_t ebx, uint32_t) -> uint16_t {
      return eax == kQueryEax && ebx == kQueryEbx ? answer : 0;
    };
  };
}

}  // namespace dxesim
