#include "FirmwareContext.h"
#include "PlatformPorts.h"
#include "ProcessorAccess.h"
#include "SetupMirror.h"

void EFIAPI PmRegisterCallBack(EFI_EVENT Event, void *Context) {
  // Closed first, so a later installation of the trigger runs nothing.
  (void)mFirmwareContext.BootServices->CloseEvent(Event);

  IoWrite8(PM_INDEX_PORT, PM_LATE_SETTING_REGISTER);
  UINT8 Value = IoRead8(PM_DATA_PORT);
  IoWrite8(PM_DATA_PORT, (UINT8)(Value | PM_LATE_SETTING_BIT));
}
