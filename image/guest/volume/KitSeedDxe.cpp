// Dispatched right before the driver: on the first boot seeds Setup and
// KivSetupSSP from the files the harness hands over (fw_cfg opt/kit/Setup.bin
// and opt/kit/KivSetupSSP.bin), then reports both as the store holds them.
#include "KitContext.h"
#include "KitLog.h"
#include "KitFwCfg.h"

namespace {

void Seed(const CHAR16 *Name, const EFI_GUID &Guid, const char *File) {
  KitSeedVariableFrom(Name, Guid, [](const void *Item, UINT8 **Data, UINTN *Size) {
    return KitFwCfgReadFile((const char *)Item, Data, Size);
  }, File);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitSeedEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  Seed(kKitSetupName, dxesim::kSetupVariableGuid, "opt/kit/Setup.bin");
  Seed(kKitSetupSspName, dxesim::kSetupSspVariableGuid, "opt/kit/KivSetupSSP.bin");
  KitReportVariables();
  void *ReadyToLock = nullptr;
  EFI_STATUS Status =
      mKitBootServices->LocateProtocol(dxesim::MutableGuid(dxesim::kDxeSmmReadyToLockProtocolGuid), nullptr, &ReadyToLock);
  KitSayHex("ready-to-lock", "present", !EFI_ERROR(Status));
  return EFI_SUCCESS;
}
