// What the kit keeps of the firmware that started it, and its parts.
#ifndef KIT_CONTEXT_H_
#define KIT_CONTEXT_H_

#include "sim/trace/PlatformGuids.h"
#include "KitUefi.h"

extern "C" {
extern EFI_HANDLE mKitImageHandle;
extern EFI_SYSTEM_TABLE *mKitSystemTable;
extern EFI_BOOT_SERVICES *mKitBootServices;
extern EFI_RUNTIME_SERVICES *mKitRuntimeServices;

// Reads a whole file of the volume the kit was started from into new pool
// memory.
EFI_STATUS KitReadFile(const CHAR16 *Path, UINT8 **Data, UINTN *Size);
BOOLEAN KitFileExists(const CHAR16 *Path);

// Seeds a variable from a file when the store does not hold it yet.
void KitSeedVariable(const CHAR16 *Name, const EFI_GUID &Guid, const CHAR16 *SeedPath);
void KitReportVariable(const CHAR16 *Name, const EFI_GUID &Guid);

// The PCD layer in front of the firmware's PCD protocol: tokens 575 and 576.
EFI_STATUS KitInstallPcdLayer(void);
UINT64 KitPcdPrivateData(void);

EFI_STATUS KitInstallConfigTokenService(void);
EFI_STATUS KitInstallSmmCommunication(void);

// The other library module's share of the resume-script table.
void KitBuildResumeScriptTable(void);
void KitReportResumeScriptState(const char *When);
}

#endif  // KIT_CONTEXT_H_
