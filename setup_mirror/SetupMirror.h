// Setup mirror synchronisation, the late callbacks and the token push.
#ifndef SETUP_MIRROR_H_
#define SETUP_MIRROR_H_

#include "include/SetupRecords.h"
#include "include/UefiServices.h"

struct _CONFIG_TOKEN_PROTOCOL;

extern "C" {

// The main routine: brings "KivSetupSSP" in step with "Setup"; always EFI_SUCCESS.
EFI_STATUS SyncSetupMirror(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ResetSystem(EfiResetWarm), then 0x06 to port 0xCF9; returns only if neither resets.
void WarmResetPlatform(void);

// Notify functions armed on the installation of TRIGGER_PROTOCOL.
void EFIAPI SetupMirrorTokenCallBack(EFI_EVENT Event, void *Context);
void EFIAPI PmRegisterCallBack(EFI_EVENT Event, void *Context);

// Writes the token map rows of the mirror record into the configuration-token service.
EFI_STATUS PushMirrorTokens(const SETUP_SSP_RECORD *Record, struct _CONFIG_TOKEN_PROTOCOL *Service);
}

#endif  // SETUP_MIRROR_H_
