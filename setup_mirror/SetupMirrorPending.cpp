// PLACEHOLDER until the setup mirror lands: delete this file then.
#include "SetupMirror.h"
EFI_STATUS SyncSetupMirror(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
void WarmResetPlatform(void) {}
void EFIAPI SetupMirrorTokenCallBack(EFI_EVENT, void *) {}
void EFIAPI PmRegisterCallBack(EFI_EVENT, void *) {}
EFI_STATUS PushMirrorTokens(const SETUP_SSP_RECORD *, struct _CONFIG_TOKEN_PROTOCOL *) { return EFI_SUCCESS; }
