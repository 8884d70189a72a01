// PLACEHOLDER until the resume-script library lands: delete this file then.
#include "S3Lib.h"
EFI_STATUS S3LibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
void S3LibDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {}
void EFIAPI BootScriptLockCallBack(EFI_EVENT, void *) {}
void EFIAPI KivS3SaveCloseTableCallBack(EFI_EVENT, void *) {}
UINT32 CheckS3Table(void) { return 0; }
void *FindPcdProtocol(void) { return nullptr; }
