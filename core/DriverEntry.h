// Image entry and the start-up and tear-down order.
#ifndef DRIVER_ENTRY_H_
#define DRIVER_ENTRY_H_

#include "include/UefiServices.h"

extern "C" {

// The UEFI image entry point: constructors, main routine, tear-down on error.
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Stores the firmware context, then runs the library start-up steps in order.
void RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The tear-down that follows a main routine that failed.
void RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The main routine that the entry point runs. It is a variable only so that a
// unit test can substitute another main routine; the driver never changes it.
typedef EFI_STATUS (*DRIVER_MAIN_ROUTINE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern DRIVER_MAIN_ROUTINE mDriverMainRoutine;
}

#endif  // DRIVER_ENTRY_H_
