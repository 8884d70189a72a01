// Files that the harness hands to the kit's firmware-volume modules through
// QEMU's fw_cfg device (-fw_cfg name=opt/kit/...), read through its I/O ports.
#ifndef KIT_FW_CFG_H_
#define KIT_FW_CFG_H_

#include "include/UefiBaseTypes.h"

extern "C" {
// Reads the named file into new pool memory; EFI_NOT_FOUND when QEMU has none.
// Read only from entry points, never from notify functions: the firmware's
// own fw_cfg reads could be under way there.
EFI_STATUS KitFwCfgReadFile(const char *Name, UINT8 **Data, UINTN *Size);
}

#endif  // KIT_FW_CFG_H_
