// The halt side of the optional hardware debugger: it intercepts the CPUID
// query (EAX 0xBACCD00B, EBX 2, ECX the halt code) and answers in SI. A
// nonzero answer releases the halt. Without the key no debugger answers, and
// a halt shows its endless display; the debugger still sees every query.
//
// Scenario: "machine.debugger_answer": 16-bit value for every query.
#include "sim/machine/devices/DebuggerInterface.h"
#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

Installer ParseDebuggerAnswer(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return [](Platform &platform) { DebuggerOf(platform); };
  const uint16_t answer = uint16_t(ReadNumber(*section, path, 0xFFFF));
  return [answer](Platform &platform) {
    DebuggerOf(platform).answer = [answer](uint32_t eax, uint32_t ebx, uint32_t) -> uint16_t {
      return eax == kDebuggerQueryLeaf && ebx == kDebuggerHaltQuery ? answer : 0;
    };
  };
}

}  // namespace dxesim
