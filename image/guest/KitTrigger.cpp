// The trigger module: installs TRIGGER_PROTOCOL, whose arrival runs the
// driver's late callbacks; and the kit's member of the Ready To Boot group.
#include "sim/trace/PlatformGuids.h"
#include "KitContext.h"
#include "KitLog.h"

namespace {

UINT8 mTriggerInterface;

}  // namespace

extern "C" {

void KitInstallTrigger(void) {
  KitSay("trigger installing");
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = mKitBootServices->InstallProtocolInterface(&Handle, dxesim::MutableGuid(dxesim::kTriggerProtocolGuid),
                                                                 EFI_NATIVE_INTERFACE, &mTriggerInterface);
  KitSayHex("trigger installed", "status", Status);
}

void EFIAPI KitReadyToBootCallBack(EFI_EVENT Event, void *Context) { KitSay("ready-to-boot notify"); }
}
