// Marks the private data locked once the DXE SMM Ready To Lock protocol is installed.
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "s3lib/S3Lib.h"
#include "s3lib/S3LibState.h"

void EFIAPI BootScriptLockCallBack(EFI_EVENT Event, void *Context) {
  EFI_BOOT_SERVICES *BootServices = mFirmwareContext.BootServices;
  void *Interface = nullptr;
  // Not installed yet: the protocol notify keeps the event armed. Ready To
  // Lock is a signal, installed without an interface as often as with one, and
  // the interface is never read: only the status says whether it is there.
  if (EFI_ERROR(BootServices->LocateProtocol(GuidArg(gEfiDxeSmmReadyToLockProtocolGuid), nullptr, &Interface))) {
    return;
  }
  if (Event != nullptr) {
    (void)BootServices->CloseEvent(Event);
    if (Event == mBootScriptLockEvent) {
      mBootScriptLockEvent = nullptr;
    }
  }
  mKivS3LibPrivateData->Locked = 1;
}
