// What every part of the kit keeps of the firmware that started it.
#include "KitContext.h"

extern "C" {
EFI_HANDLE mKitImageHandle;
EFI_SYSTEM_TABLE *mKitSystemTable;
EFI_BOOT_SERVICES *mKitBootServices;
EFI_RUNTIME_SERVICES *mKitRuntimeServices;

void KitStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mKitImageHandle = ImageHandle;
  mKitSystemTable = SystemTable;
  mKitBootServices = SystemTable->BootServices;
  mKitRuntimeServices = SystemTable->RuntimeServices;
}
}
