// Image entry: library start-up, the main routine, and the tear-down that runs
// only when the main routine reports an error.
#include "core/DriverEntry.h"

#include "debug_print/DebugPrint.h"
#include "include/FirmwareContext.h"
#include "heap/HeapList.h"
#include "s3lib/S3Lib.h"
#include "setup_mirror/SetupMirror.h"

FIRMWARE_CONTEXT mFirmwareContext;

DRIVER_MAIN_ROUTINE mDriverMainRoutine = SyncSetupMirror;

void RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The context is complete before any later step can reach the firmware.
  mFirmwareContext.ImageHandle = ImageHandle;
  mFirmwareContext.SystemTable = SystemTable;
  mFirmwareContext.BootServices = SystemTable->BootServices;
  mFirmwareContext.RuntimeServices = SystemTable->RuntimeServices;

  // Only fills the HOB list cache; the result is read by the import below.
  (void)FindHobList();
  StartSharedHeapList();
  (void)InitializeDebugBackends();
  // A failing resume-script constructor does not stop start-up.
  (void)S3LibConstructor(ImageHandle, SystemTable);
}

void RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  S3LibDestructor(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibraryConstructors(ImageHandle, SystemTable);

  EFI_STATUS Status = mDriverMainRoutine(ImageHandle, SystemTable);
  // A warning is not a failure: only an error starts the tear-down.
  if (EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, SystemTable);
  }
  return Status;
}
