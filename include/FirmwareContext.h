// The firmware context: written once by RunLibraryConstructors before any other
// start-up step, read by every subsystem afterwards, also from callbacks that
// run long after the entry point has returned.
#ifndef FIRMWARE_CONTEXT_H_
#define FIRMWARE_CONTEXT_H_

#include "include/UefiServices.h"

typedef struct {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
} FIRMWARE_CONTEXT;

extern "C" FIRMWARE_CONTEXT mFirmwareContext;

#endif  // FIRMWARE_CONTEXT_H_
