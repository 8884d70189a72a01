// PmRegisterCallBack with a fault planted in it, for the image that the
// debugging tests crash on purpose: it reads the power-management register
// through a pointer that was never set, as a callback that forgot a lookup
// would. Linked in place of setup_mirror/PmRegisterCallBack.cpp.
#include "include/FirmwareContext.h"
#include "include/ProcessorAccess.h"
#include "setup_mirror/PlatformPorts.h"
#include "setup_mirror/SetupMirror.h"

namespace {
volatile UINT8 *mLateSetting;  // never set: null
}  // namespace

void EFIAPI PmRegisterCallBack(EFI_EVENT Event, void *Context) {
  (void)mFirmwareContext.BootServices->CloseEvent(Event);

  IoWrite8(PM_INDEX_PORT, PM_LATE_SETTING_REGISTER);
  UINT8 Value = *mLateSetting;  // the planted fault
  IoWrite8(PM_DATA_PORT, (UINT8)(Value | PM_LATE_SETTING_BIT));
}
