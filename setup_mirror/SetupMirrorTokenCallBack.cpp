#include "setup_mirror/ConfigTokenProtocol.h"
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "include/ProcessorAccess.h"
#include "setup_mirror/SetupMirror.h"
#include "setup_mirror/SetupVariables.h"

void EFIAPI SetupMirrorTokenCallBack(EFI_EVENT Event, void *Context) {
  // Closed first, so the callback runs at most once per boot even when it returns early.
  (void)mFirmwareContext.BootServices->CloseEvent(Event);

  // The mirror is read afresh: the main routine kept nothing.
  SETUP_SSP_RECORD Mirror;
  if (!ReadMirrorRecord(&Mirror)) {
    return;
  }

  CONFIG_TOKEN_PROTOCOL *Service = NULL;
  EFI_STATUS Status =
      mFirmwareContext.BootServices->LocateProtocol(GuidArg(gConfigTokenProtocolGuid), NULL, (void **)&Service);
  // No interface counts as not found, whatever the status said.
  if (EFI_ERROR(Status) || Service == NULL) {
    return;
  }

  // The platform is reset whatever the push achieved.
  (void)PushMirrorTokens(&Mirror, Service);
  WarmResetPlatform();

  // Neither reset took effect: this boot never goes on past a push.
  for (;;) {
    CpuPause();
  }
}
