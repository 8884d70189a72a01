// Tear-down after a failing main routine: closes the events this module
// created and that their callbacks have not closed already.
#include "include/FirmwareContext.h"
#include "halt/HaltCode.h"
#include "s3lib/S3Lib.h"
#include "s3lib/S3LibHaltSites.h"
#include "s3lib/S3LibState.h"

void S3LibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = mFirmwareContext.BootServices;
  // Only EFI_SUCCESS counts: a warning halts as well.
  if (mBootScriptLockEvent != nullptr && BootServices->CloseEvent(mBootScriptLockEvent) != EFI_SUCCESS) {
    HaltWithCode(HALT_S3_LOCK_EVENT_CLOSE);
  }
  if (mCloseTableEvent != nullptr && BootServices->CloseEvent(mCloseTableEvent) != EFI_SUCCESS) {
    HaltWithCode(HALT_S3_CLOSE_EVENT_CLOSE);
  }
}
