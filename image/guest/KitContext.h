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

// Keeps the image handle and the tables for the kit's parts.
void KitStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Reads a whole file of the volume the kit was started from into new pool
// memory.
EFI_STATUS KitReadFile(const CHAR16 *Path, UINT8 **Data, UINTN *Size);
BOOLEAN KitFileExists(const CHAR16 *Path);

// The two setup variables.
extern const CHAR16 kKitSetupName[];
extern const CHAR16 kKitSetupSspName[];
// Seeds a variable when the store does not hold it yet, from a file of the
// boot volume or from bytes the caller read (FileStatus: how reading went).
typedef EFI_STATUS (*KIT_SEED_READER)(const void *Source, UINT8 **Data, UINTN *Size);
void KitSeedVariableFrom(const CHAR16 *Name, const EFI_GUID &Guid, KIT_SEED_READER Read, const void *Source);
void KitSeedVariableFromFile(const CHAR16 *Name, const EFI_GUID &Guid, const CHAR16 *SeedPath);
void KitSeedVariable(const CHAR16 *Name, const EFI_GUID &Guid, EFI_STATUS FileStatus, const UINT8 *Data, UINTN Size);
BOOLEAN KitVariableAbsent(const CHAR16 *Name, const EFI_GUID &Guid);
void KitReportVariable(const CHAR16 *Name, const EFI_GUID &Guid);
void KitReportVariables(void);

// The PCD layer in front of the firmware's PCD protocol: tokens 575 and 576.
EFI_STATUS KitInstallPcdLayer(void);
// Token 575: the layer's own value beside the layer, asked of the PCD
// protocol in a module of its own.
UINT64 KitPcdPrivateData(void);

EFI_STATUS KitInstallConfigTokenService(void);
EFI_STATUS KitInstallSmmCommunication(void);

// Installs TRIGGER_PROTOCOL, on which the driver's late callbacks wait.
void KitInstallTrigger(void);
// The kit's member of the Ready To Boot group: shows where the firmware runs it.
void EFIAPI KitReadyToBootCallBack(EFI_EVENT Event, void *Context);

// The other library module's share of the resume-script table.
void KitBuildResumeScriptTable(void);
void KitReportResumeScriptState(const char *When);
}

#endif  // KIT_CONTEXT_H_
