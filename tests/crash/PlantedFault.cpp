// A driver image for the crash containment tests only, never shipped: the
// main routine arms this PmRegisterCallBack in place of the real one (a
// link-time wrap), and it faults as mPlantedFault says before the real
// callback would run. The fault therefore happens late in the boot, in a
// notify function that the firmware's event dispatch called, after the main
// routine has written the mirror.
#include "setup_mirror/SetupMirror.h"

extern "C" {

// 0 read through a null structure pointer (address 0x8), 1 write through one
// (address 0x10), 2 an undefined instruction, 3 an integer divide by zero,
// 4 a read of mPlantedAddress, 5 a call through a null function pointer,
// 6 endless recursion (stack overflow), 7 no fault.
volatile UINT32 mPlantedFault;
UINT64 *volatile mPlantedAddress;
volatile UINT32 mPlantedDivisor;

void EFIAPI __real_PmRegisterCallBack(EFI_EVENT Event, void *Context);

struct PLANTED_RECORD {
  UINT64 First;
  UINT64 Second;
  UINT64 Third;
};

UINT64 PlantedRecursion(UINT64 Depth) {
  volatile UINT8 Frame[512];
  Frame[Depth % sizeof Frame] = (UINT8)Depth;
  return PlantedRecursion(Depth + 1) + Frame[0];
}

void EFIAPI __wrap_PmRegisterCallBack(EFI_EVENT Event, void *Context) {
  volatile PLANTED_RECORD *volatile Record = nullptr;
  void(EFIAPI *volatile Function)(void) = nullptr;
  switch (mPlantedFault) {
    case 0:
      mPlantedDivisor = (UINT32)Record->Second;
      break;
    case 1:
      Record->Third = 1;
      break;
    case 2:
      // Not __builtin_trap: a handler that steps over the UD2 goes on here.
      __asm__ volatile("ud2");
      break;
    case 3:
      mPlantedDivisor = 100 / mPlantedDivisor;
      break;
    case 4:
      mPlantedDivisor = (UINT32)*mPlantedAddress;
      break;
    case 5:
      Function();
      break;
    case 6:
      mPlantedDivisor = (UINT32)PlantedRecursion(0);
      break;
    default:
      break;
  }
  __real_PmRegisterCallBack(Event, Context);
}
}
