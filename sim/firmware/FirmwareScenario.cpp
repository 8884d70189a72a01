// Scenario keys of the firmware itself: "faults" and "reset_system_returns".
#include <algorithm>
#include <set>

#include "sim/firmware/Firmware.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

// Checks every row while the scenario is being read and returns a function that applies the rules
// to a boot later. A missing section gives an empty Installer.
Installer ParseFaults(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  if (!section->is_array()) ThrowExpected(path, "a list of {\"service\", \"call\", \"status\"}", *section);
  std::vector<FaultRule> rules;
  for (size_t i = 0; i < section->size(); i++) {
    // The index becomes part of the path, so an error in the second row of "faults" is reported
    // under "faults[1]".
    SectionReader reader((*section)[i], path + "[" + std::to_string(i) + "]");
    FaultRule rule;
    const nlohmann::json *service = reader.Get("service");
    // There is no offending value to show for a missing key, so a null JSON value is passed
    // instead.
    if (service == nullptr) ThrowExpected(reader.PathOf("service"), "a service name", nlohmann::json());
    rule.service = ReadString(*service, reader.PathOf("service"));
    const auto &names = Firmware::FaultableServices();
    // A misspelt service would never match in BeginService and the fault would silently not
    // happen, so it is rejected here with the list of valid names.
    if (std::find(names.begin(), names.end(), rule.service) == names.end()) {
      std::string list;
      for (std::string_view name : names) list += (list.empty() ? "" : ", ") + std::string(name);
      ThrowExpected(reader.PathOf("service"), "one of " + list, *service);
    }
    rule.call = reader.Number("call", 1);
    // BeginService numbers calls from 1, so 0 could never match. The key can be read from the row
    // here because a missing one would have given 1.
    if (rule.call == 0) ThrowExpected(reader.PathOf("call"), "a call number from 1", (*section)[i]["call"]);
    const nlohmann::json *status = reader.Get("status");
    if (status == nullptr) ThrowExpected(reader.PathOf("status"), "a status such as \"0x800000000000000E\"", nlohmann::json());
    rule.status = ReadNumber(*status, reader.PathOf("status"));
    // The upper bound makes the narrowing to uint32_t below lossless. Without the key, rule.boot
    // stays unset and the rule applies to every boot.
    if (auto boot = reader.OptionalNumber("boot", UINT32_MAX)) {
      if (*boot == 0) ThrowExpected(reader.PathOf("boot"), "a boot number from 1", (*section)[i]["boot"]);
      rule.boot = uint32_t(*boot);
    }
    reader.Finish();
    rules.push_back(rule);
  }
  // The rules are captured by value because the local vector is gone when the installer runs.
  // AddFaults appends, so rules already present are kept.
  return [rules](Platform &platform) { platform.Fw().AddFaults(rules); };
}

Installer ParsePool(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  SectionReader reader(*section, path);
  std::set<EFI_MEMORY_TYPE> exhausted;
  if (const nlohmann::json *types = reader.Get("exhausted")) {
    const std::string typesPath = reader.PathOf("exhausted");
    if (!types->is_array()) ThrowExpected(typesPath, "a list of memory types", *types);
    for (size_t i = 0; i < types->size(); i++) {
      const std::string itemPath = typesPath + "[" + std::to_string(i) + "]";
      const std::string name = ReadString((*types)[i], itemPath);
      if (name == "EfiBootServicesData") {
        exhausted.insert(EfiBootServicesData);
      } else if (name == "EfiRuntimeServicesData") {
        exhausted.insert(EfiRuntimeServicesData);
      } else {
        ThrowExpected(itemPath, "\"EfiBootServicesData\" or \"EfiRuntimeServicesData\"", (*types)[i]);
      }
    }
  }
  reader.Finish();
  return [exhausted](Platform &platform) { platform.Fw().exhaustedPools = exhausted; };
}

Installer ParseResetSystemReturns(const nlohmann::json *section, const std::string &path) {
  // An explicit false is treated like a missing key: nothing is installed and ResetSystem keeps
  // its default of ending the boot.
  if (section == nullptr || !ReadBool(*section, path)) return {};
  return [](Platform &platform) { platform.Fw().resetSystemReturns = true; };
}

}  // namespace dxesim
