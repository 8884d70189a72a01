// The resume-script table library: private data, lock and close events.
#ifndef S3_LIB_H_
#define S3_LIB_H_

#include "include/UefiServices.h"

extern "C" {
EFI_STATUS S3LibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void S3LibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void EFIAPI BootScriptLockCallBack(EFI_EVENT Event, void *Context);
void EFIAPI KivS3SaveCloseTableCallBack(EFI_EVENT Event, void *Context);
UINT32 CheckS3Table(void);
void *FindPcdProtocol(void);
}

#endif  // S3_LIB_H_
