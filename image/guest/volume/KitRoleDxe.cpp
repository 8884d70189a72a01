// The entry points of the kit's one-role modules: each plays one module the
// driver expects beside it, as a DXE driver of its own.
#include "KitContext.h"
#include "KitLog.h"

extern "C" {

EFI_STATUS EFIAPI KitConfigTokenEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  return KitInstallConfigTokenService();
}

EFI_STATUS EFIAPI KitSmmCommunicationEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  KitInstallSmmCommunication();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KitResumeScriptEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  KitBuildResumeScriptTable();
  KitReportResumeScriptState("before-trigger");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KitTriggerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  KitInstallTrigger();
  return EFI_SUCCESS;
}

// BOOTX64.EFI of the firmware-volume path, the operating system's loader as
// far as the driver can tell: the boot manager signalled Ready To Boot before
// starting it. It reports what the boot left and powers the machine off.
EFI_STATUS EFIAPI KitBootTargetEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  KitSay("loader start");
  KitReportResumeScriptState("after-ready-to-boot");
  KitReportVariables();
  KitSay("loader done");
  mKitRuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
}
