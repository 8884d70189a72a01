#include "SiteRules.h"

#include <map>

namespace faultsweep {

namespace {

constexpr After kSame = After::kAsFaultFree;

// One row per call site of the driver. The halt codes and what follows them
// are the failure rules of each subsystem; "not examined" results end the
// boot as the fault-free one does.
constexpr SiteRule kRules[] = {
    // Shared heap list at start-up.
    {"LocateProtocol SHARED_HEAP_LIST_PROTOCOL", 0, kSame, false, 0, kSame},  // not found: the first module
    {"AllocatePool heap node EfiRuntimeServicesData", 0x00070177, kSame, false, 0, kSame},
    {"AllocatePool heap node EfiBootServicesData", 0x00070180, kSame, false, 0, kSame},
    {"InstallProtocolInterface SHARED_HEAP_LIST_PROTOCOL", 0x00070268, kSame, false, 0, kSame},
    // Resume-script library constructor and its events.
    {"LocateProtocol PCD_PROTOCOL", 0, kSame, false, 0, kSame},  // no private data: nothing to close
    {"AllocatePool private data", 0x00090875, kSame, false, 0, kSame},
    {"CreateEvent BootScriptLockCallBack", 0x00090898, kSame, false, 0, kSame},
    {"RegisterProtocolNotify BootScriptLockCallBack", 0, kSame, false, 0, kSame},
    {"SignalEvent BootScriptLockCallBack", 0, kSame, false, 0, kSame},
    {"LocateProtocol DXE_SMM_READY_TO_LOCK_PROTOCOL", 0, kSame, false, 0, kSame},  // stays armed
    {"CloseEvent BootScriptLockCallBack", 0, kSame, false, 0, kSame},
    // A warning halts too; released, the constructor goes on.
    {"CreateEventEx KivS3SaveCloseTableCallBack", 0x00090915, kSame, true, 0x00090915, kSame},
    // The close at Ready To Boot.
    {"CloseEvent KivS3SaveCloseTableCallBack", 0, kSame, false, 0, kSame},
    {"LocateProtocol SMM_COMMUNICATION_PROTOCOL", 0x00090835, kSame, false, 0, kSame},
    {"FreePool", 0, kSame, false, 0, kSame},
    // Mirror synchronisation: an unreadable variable ends the comparison; a
    // warning counts as success.
    {"GetVariable Setup at entry", 0, After::kNoReset, true, 0, kSame},
    {"GetVariable KivSetupSSP at entry", 0, After::kNoReset, true, 0, kSame},
    {"SetVariable KivSetupSSP", 0, kSame, false, 0, kSame},  // not detected
    {"CreateEvent SetupMirrorTokenCallBack", 0, After::kNoReset, false, 0, kSame},
    {"RegisterProtocolNotify SetupMirrorTokenCallBack", 0, After::kNoReset, false, 0, kSame},  // never signalled
    {"CreateEvent PmRegisterCallBack", 0, kSame, false, 0, kSame},
    {"RegisterProtocolNotify PmRegisterCallBack", 0, kSame, false, 0, kSame},
    {"ResetSystem", 0, After::kPortReset, false, 0, kSame},
    // The late callbacks.
    {"CloseEvent SetupMirrorTokenCallBack", 0, kSame, false, 0, kSame},
    {"GetVariable KivSetupSSP in a callback", 0, After::kNoReset, true, 0, kSame},
    {"LocateProtocol CONFIG_TOKEN_PROTOCOL", 0, After::kNoReset, false, 0, kSame},
    {"CloseEvent PmRegisterCallBack", 0, kSame, false, 0, kSame},
};

}  // namespace

const SiteRule *FindSiteRule(const std::string &site) {
  for (const SiteRule &rule : kRules) {
    if (site == rule.site) return &rule;
  }
  return nullptr;
}

std::string SiteOf(const dxesim::Trace &trace, uint32_t boot, const std::string &service, uint64_t ordinal) {
  std::map<uint64_t, std::string> notifyOfEvent;
  bool entryReturned = false;
  for (const dxesim::TraceRecord &record : trace.Records()) {
    if (record.boot != boot) continue;
    if (record.Is("entry") && record.Text("event") == "return") entryReturned = true;
    if (!record.Is("service")) continue;
    const std::string name = record.Text("service");
    if ((name == "CreateEvent" || name == "CreateEventEx") && record.Has("event")) {
      notifyOfEvent[record.Number("event")] = record.Text("notify");
    }
    if (name != service || record.Number("call") != ordinal) continue;
    if (name == "AllocatePool") {
      // The private data is the one 16-byte allocation; a heap node is its data plus 32.
      if (record.Number("size") == 16) return "AllocatePool private data";
      return "AllocatePool heap node " + record.Text("memory_type");
    }
    if (name == "LocateProtocol" || name == "InstallProtocolInterface") return name + " " + record.Text("protocol");
    if (name == "CreateEvent" || name == "CreateEventEx") return name + " " + record.Text("notify");
    if (name == "RegisterProtocolNotify" || name == "SignalEvent" || name == "CloseEvent") {
      auto found = notifyOfEvent.find(record.Number("event"));
      return name + " " + (found == notifyOfEvent.end() ? std::string("unknown event") : found->second);
    }
    if (name == "GetVariable") return name + " " + record.Text("name") + (entryReturned ? " in a callback" : " at entry");
    if (name == "SetVariable") return name + " " + record.Text("name");
    return name;
  }
  return "";
}

EFI_STATUS ErrorFor(const std::string &service) {
  static const std::map<std::string, EFI_STATUS> kErrors = {
      {"AllocatePool", EFI_OUT_OF_RESOURCES},
      {"FreePool", EFI_INVALID_PARAMETER},
      {"CreateEvent", EFI_OUT_OF_RESOURCES},
      {"CreateEventEx", EFI_OUT_OF_RESOURCES},
      {"SignalEvent", EFI_INVALID_PARAMETER},
      {"CloseEvent", EFI_INVALID_PARAMETER},
      {"InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
      {"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES},
      {"LocateProtocol", EFI_NOT_FOUND},
      {"GetVariable", EFI_DEVICE_ERROR},
      {"SetVariable", EFI_DEVICE_ERROR},
      {"ResetSystem", EFI_DEVICE_ERROR},  // no status: the call returns
  };
  auto found = kErrors.find(service);
  return found == kErrors.end() ? EFI_DEVICE_ERROR : found->second;
}

}  // namespace faultsweep
