// The EFIAPI service tables: trampolines from the driver's calls into the
// current Platform's Firmware.
#pragma once

#include "include/UefiServices.h"

namespace dxesim {

// Every member gets a trampoline; members the model does not implement return
// EFI_UNSUPPORTED and are traced under their UEFI names.
void FillServiceTables(EFI_BOOT_SERVICES *boot, EFI_RUNTIME_SERVICES *runtime);
// Signature, revision, size and CRC32 of the three table headers.
void SealTableHeaders(EFI_SYSTEM_TABLE *system);

}  // namespace dxesim
