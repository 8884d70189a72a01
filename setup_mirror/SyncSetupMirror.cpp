// The main routine: brings "KivSetupSSP" in step with "Setup" and arms the
// late callbacks on the installation of TRIGGER_PROTOCOL.
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "setup_mirror/MirroredFieldList.h"
#include "setup_mirror/SetupMirror.h"
#include "setup_mirror/SetupVariables.h"

namespace {

// Brings the special option into line; TRUE when the mirror byte changed.
BOOLEAN SyncSpecialOption(const PLATFORM_SETUP_RECORD &Setup, SETUP_SSP_RECORD &Mirror) {
  UINT8 Source = Setup.Bytes[SPECIAL_OPTION_SETUP_OFFSET];
  UINT8 &Copy = Mirror.Bytes[SPECIAL_OPTION_MIRROR_OFFSET];
  BOOLEAN Translated = Source == SPECIAL_OPTION_SETUP_VALUE;
  if (Copy == Source || (Translated && Copy == SPECIAL_OPTION_MIRROR_VALUE)) {
    return FALSE;
  }
  Copy = Translated ? SPECIAL_OPTION_MIRROR_VALUE : Source;
  return TRUE;
}

// Stops at the first difference.
BOOLEAN MirroredFieldsEqual(const PLATFORM_SETUP_RECORD &Setup, const SETUP_SSP_RECORD &Mirror) {
  for (const MIRRORED_FIELD &Field : mMirroredFieldList) {
    if (ReadRecordField(Setup.Bytes, Field.SetupOffset, Field.Width) !=
        ReadRecordField(Mirror.Bytes, Field.MirrorOffset, Field.Width)) {
      return FALSE;
    }
  }
  return TRUE;
}

// Copies every entry, also those already equal.
void CopyMirroredFields(const PLATFORM_SETUP_RECORD &Setup, SETUP_SSP_RECORD &Mirror) {
  for (const MIRRORED_FIELD &Field : mMirroredFieldList) {
    WriteRecordField(Mirror.Bytes, Field.MirrorOffset, Field.Width,
                     ReadRecordField(Setup.Bytes, Field.SetupOffset, Field.Width));
  }
}

// Neither the event nor the registration is kept: the callback gets its own
// event and closes it.
BOOLEAN ArmTriggerCallBack(EFI_EVENT_NOTIFY CallBack) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = mFirmwareContext.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CallBack, NULL, &Event);
  if (EFI_ERROR(Status)) {
    return FALSE;
  }
  void *Registration = NULL;
  (void)mFirmwareContext.BootServices->RegisterProtocolNotify(GuidArg(gTriggerProtocolGuid), Event, &Registration);
  return TRUE;
}

}  // namespace

EFI_STATUS SyncSetupMirror(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOOLEAN ResetRequired = FALSE;
  PLATFORM_SETUP_RECORD Setup;
  SETUP_SSP_RECORD Mirror;

  // Either variable unreadable (absent, too large, too short): nothing is compared or written.
  if (ReadSetupRecord(&Setup) && ReadMirrorRecord(&Mirror)) {
    if (SyncSpecialOption(Setup, Mirror)) {
      (void)WriteMirrorRecord(&Mirror);
      ResetRequired = TRUE;
    }
    if (!MirroredFieldsEqual(Setup, Mirror)) {
      CopyMirroredFields(Setup, Mirror);
      (void)WriteMirrorRecord(&Mirror);
      // The token callback resets after its push, so no reset is made here,
      // even when its event could not be created.
      (void)ArmTriggerCallBack(SetupMirrorTokenCallBack);
      ResetRequired = FALSE;
    }
  }

  (void)ArmTriggerCallBack(PmRegisterCallBack);
  if (ResetRequired) {
    WarmResetPlatform();
  }
  return EFI_SUCCESS;
}
