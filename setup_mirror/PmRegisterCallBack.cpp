#include "include/FirmwareContext.h"
#include "setup_mirror/PlatformPorts.h"
#include "include/ProcessorAccess.h"
#include "setup_mirror/SetupMirror.h"

void EFIAPI PmRegisterCallBack(EFI_EVENT Event, void *Context) {
  // Closed first, so a later installation of the trigger runs nothing.
  (void)mFirmwareContext.BootServices->CloseEvent(Event);

  IoWrite8(PM_INDEX_PORT, PM_LATE_SETTING_REGISTER);
  UINT8 Value = IoRead8(PM_DATA_PORT);
  IoWrite8(PM_DATA_PORT, (UINT8)(Value | PM_LATE_SETTING_BIT));
}
