/*
 * Assembles the sweep's platform from scenario keys and wraps three firmware services to count
 * their calls. Compose routes each key to the registry's scenario or to a parser of an extra
 * module, and the returned installer applies what those parsers produced. TapServices then saves
 * the service pointers in gTaps and puts the taps in their place. Each tap calls the saved service
 * first and passes its status through Turn. The state is global because the service signatures
 * carry no context, so one platform is tapped at a time.
 */
#include "SweepPlatform.h"

#include <map>
#include <string_view>

#include "sim/modules/HobList.h"
#include "sim/modules/PcdDatabase.h"
#include "sim/modules/ReadyToBoot.h"
#include "sim/modules/ReadyToLock.h"
#include "sim/modules/S3TableBuilder.h"
#include "sim/modules/SharedHeapPublisher.h"
#include "sim/modules/SmmCommunicationHandler.h"

namespace faultsweep {

using nlohmann::json;

namespace {

struct ExtraComponent {
  const char *key;
  dxesim::ScenarioParser parse;
};
// In the order the registry would install them: the HOB list first, so that
// components which hand buffers over in HOBs find it.
constexpr ExtraComponent kExtras[] = {
    {"hobs", dxesim::ParseHobsSection},
    {"hob_list_no_end", dxesim::ParseHobListNoEnd},
    {"hob_list_in_config_table", dxesim::ParseHobListInConfigTable},
    {"shared_heap_list", dxesim::ParseSharedHeapListSection},
    {"pcd", dxesim::ParsePcdDatabase},
    {"s3_table", dxesim::ParseS3Table},
    {"smm_communication", dxesim::ParseSmmCommunication},
    {"ready_to_lock", dxesim::ParseReadyToLock},
    {"ready_to_boot", dxesim::ParseReadyToBoot},
};

// A component counts for its whole section: "pcd" matches "pcd" and "pcd.x", but not "pcdx".
bool RegistryHas(std::string_view key) {
  for (const dxesim::ScenarioComponent &component : dxesim::ScenarioComponents()) {
    const std::string_view name = component.key;
    if (name == key || (name.size() > key.size() && name.substr(0, key.size()) == key && name[key.size()] == '.')) {
      return true;
    }
  }
  return false;
}

struct Taps {
  EFI_GET_VARIABLE getVariable = nullptr;
  EFI_SET_VARIABLE setVariable = nullptr;
  EFI_CREATE_EVENT_EX createEventEx = nullptr;
  WarningPoint warning;
  uint32_t boot = 0;
  std::map<std::string, uint64_t, std::less<>> calls;
  std::vector<std::vector<uint8_t>> mirrorWrites;

  // Failed calls are counted too. With warning.call = 2, a failed first call still uses up ordinal
  // 1, and if the second call fails its error passes unchanged. Ordinals start at 1, so the
  // default call of 0 matches nothing.
  EFI_STATUS Turn(std::string_view service, EFI_STATUS status) {
    const uint64_t ordinal = ++calls[std::string(service)];
    if (status == EFI_SUCCESS && warning.service == service && warning.call == ordinal && warning.boot == boot) {
      return warning.status;
    }
    return status;
  }
};
Taps gTaps;

// The terminator is compared as well, so a longer name differs at index 11 and a shorter one stops
// at its own NUL. The GUID plays no part.
bool IsMirrorName(const CHAR16 *name) {
  static constexpr char16_t kMirror[] = u"KivSetupSSP";
  for (size_t i = 0;; i++) {
    if (name[i] != kMirror[i]) return false;
    if (kMirror[i] == 0) return true;
  }
}

EFI_STATUS EFIAPI TapGetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
  return gTaps.Turn("GetVariable", gTaps.getVariable(name, guid, attributes, size, data));
}

EFI_STATUS EFIAPI TapSetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size, void *data) {
  const EFI_STATUS status = gTaps.setVariable(name, guid, attributes, size, data);
  // Judged by the real status, before Turn, so a write reported as a warning is still recorded.
  if (status == EFI_SUCCESS && name != nullptr && IsMirrorName(name) && data != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    gTaps.mirrorWrites.emplace_back(bytes, bytes + size);
  }
  return gTaps.Turn("SetVariable", status);
}

EFI_STATUS EFIAPI TapCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                   const EFI_GUID *group, EFI_EVENT *event) {
  return gTaps.Turn("CreateEventEx", gTaps.createEventEx(type, tpl, notify, context, group, event));
}

}  // namespace

ComposedPlatform Compose(const json &keys) {
  json registryKeys = json::object();
  for (const auto &[key, value] : keys.items()) {
    if (RegistryHas(key)) registryKeys[key] = value;
  }
  std::vector<dxesim::Installer> installers;
  for (const ExtraComponent &extra : kExtras) {
    // Skipped so that a module the registry already installs is not installed twice.
    if (RegistryHas(extra.key)) continue;
    // A missing key still reaches its parser, as a null section.
    const json *section = keys.contains(extra.key) ? &keys.at(extra.key) : nullptr;
    installers.push_back(extra.parse(section, extra.key));
  }
  // Without this check a misspelt key would be dropped silently, as neither loop above would pick
  // it up.
  for (const auto &[key, value] : keys.items()) {
    bool known = RegistryHas(key);
    for (const ExtraComponent &extra : kExtras) known = known || key == extra.key;
    if (!known) throw dxesim::ScenarioError("sweep scenario: unknown key " + key);
  }
  // The installers are captured by value because the local vector is gone when the lambda runs.
  return {dxesim::Scenario::FromJson(registryKeys, "sweep"), [installers](dxesim::Platform &platform) {
            for (const dxesim::Installer &install : installers) {
              if (install) install(platform);
            }
          }};
}

void TapServices(dxesim::Platform &platform, const WarningPoint &warning) {
  EFI_RUNTIME_SERVICES *runtime = platform.Fw().RuntimeServices();
  EFI_BOOT_SERVICES *boot = platform.Fw().BootServices();
  // Save before replacing: on tables already tapped, a tap would save itself and recurse without
  // end.
  gTaps.getVariable = runtime->GetVariable;
  gTaps.setVariable = runtime->SetVariable;
  gTaps.createEventEx = boot->CreateEventEx;
  runtime->GetVariable = TapGetVariable;
  runtime->SetVariable = TapSetVariable;
  boot->CreateEventEx = TapCreateEventEx;
  gTaps.warning = warning;
  gTaps.boot = platform.Boot();
  gTaps.calls.clear();
  gTaps.mirrorWrites.clear();
}

// The reference is to live storage, which the next TapServices empties.
const std::vector<std::vector<uint8_t>> &MirrorWrites() { return gTaps.mirrorWrites; }

}  // namespace faultsweep
