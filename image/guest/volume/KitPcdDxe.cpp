// The PCD layer as a DXE driver, dispatched right before the driver.
#include "KitContext.h"
#include "KitPcdLayerMark.h"

namespace {

UINT8 mLayerMark;

}  // namespace

extern "C" EFI_STATUS EFIAPI KitPcdEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  EFI_STATUS Status = KitInstallPcdLayer();
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE Handle = nullptr;
    mKitBootServices->InstallProtocolInterface(&Handle, dxesim::MutableGuid(gKitPcdLayerMarkGuid), EFI_NATIVE_INTERFACE,
                                               &mLayerMark);
  }
  return Status;
}
