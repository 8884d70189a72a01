// The processor's P-state MSRs as the halt display reads them: 0xC0010063
// (bits 2:0 the current P-state) and the definitions 0xC0010064 to
// 0xC001006B (bits 7:0 multiplier, bits 13:8 divisor, bit 63 enabled).
// Defaults: P-state 0 current; P0 3.2 GHz, P1 2.4 GHz, P2 1.6 GHz (multiplier
// x 200 MHz / divisor), P3-P7 undefined (0).
//
// Scenario: "machine.pstate": {"current": 0-7, "definitions": {"N": value}};
// given definitions replace the default of their P-state only. Values in
// "machine.msrs" win over both.
#include <array>
#include <cstdio>
#include <string>

#include "sim/machine/Machine.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

namespace {

constexpr uint32_t kPstateStatusMsr = 0xC0010063;
constexpr uint32_t kPstateDefinitionMsr = 0xC0010064;
constexpr unsigned kPstates = 8;
constexpr uint64_t kPstateEnabled = uint64_t{1} << 63;

constexpr uint64_t Definition(uint64_t multiplier, uint64_t divisor) {
  return kPstateEnabled | (divisor << 8) | multiplier;
}

constexpr std::array<uint64_t, kPstates> kDefaultDefinitions = {
    Definition(16, 1), Definition(12, 1), Definition(8, 1), 0, 0, 0, 0, 0,
};

}  // namespace

Installer ParseMachinePstate(const nlohmann::json *section, const std::string &path) {
  uint64_t current = 0;
  std::array<uint64_t, kPstates> definitions = kDefaultDefinitions;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    current = reader.Number("current", 0, kPstates - 1);
    if (const nlohmann::json *given = reader.Get("definitions")) {
      const std::string at = reader.PathOf("definitions");
      if (!given->is_object()) ThrowExpected(at, "an object of \"N\": value with N from 0 to 7", *given);
      for (auto it = given->begin(); it != given->end(); ++it) {
        const std::string key = at + "." + it.key();
        uint64_t number = ReadNumber(nlohmann::json(it.key()), key + " (the P-state number)", kPstates - 1);
        definitions[number] = ReadNumber(it.value(), key);
      }
    }
    reader.Finish();
  }
  return [current, definitions](Platform &platform) {
    platform.Cpu().SetMsr(kPstateStatusMsr, current);
    platform.Cpu().NameMsr(kPstateStatusMsr, "P-state status");
    for (unsigned n = 0; n < kPstates; n++) {
      platform.Cpu().SetMsr(kPstateDefinitionMsr + n, definitions[n]);
      char name[32];
      std::snprintf(name, sizeof name, "P-state %u definition", n);
      platform.Cpu().NameMsr(kPstateDefinitionMsr + n, name);
    }
  };
}

}  // namespace dxesim
