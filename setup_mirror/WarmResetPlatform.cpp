#include "include/FirmwareContext.h"
#include "setup_mirror/PlatformPorts.h"
#include "include/ProcessorAccess.h"
#include "setup_mirror/SetupMirror.h"

void WarmResetPlatform(void) {
  mFirmwareContext.RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
  // Only reached when the firmware did not reset: ask the chipset directly.
  IoWrite8(RESET_CONTROL_PORT, RESET_CONTROL_WARM_RESET);
}
