// Driver images for the crash containment tests only, never shipped: their
// PmRegisterCallBack runs PlantedFault first, which faults as its store
// chooses, before the real callback would run. The fault therefore happens late
// in the boot, in a notify function that the firmware's event dispatch
// called, after the main routine has written the mirror.
//
// Which fault: the first byte of the variable "PlantedFault" (the Setup
// variable's GUID), read as the callback starts; none without it.
//
// The host image reaches this through a link-time wrap of PmRegisterCallBack;
// the PE image is linked with PlantedFaultRenamed.cpp in place of the real
// one, which keeps the real callback under another name.
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "s3lib/SmmCommunication.h"
#include "setup_mirror/SetupMirror.h"

#ifdef PLANTED_FAULT_WRAPS
#define PLANTED_CALLBACK __wrap_PmRegisterCallBack
#define REAL_CALLBACK __real_PmRegisterCallBack
#else
#define PLANTED_CALLBACK PmRegisterCallBack
#define REAL_CALLBACK RenamedPmRegisterCallBack
#endif

extern "C" {

// The faults, by number (tests/crash/CrashTest.cpp names them).
enum : UINT32 {
  kReadNull, kWriteNull, kUndefined, kDivide, kReadPlanted, kCallNull, kRecursion, kNoFault,
  kBreakpoint, kReturnToStack, kJumpFar, kGetVariableData, kGetVariableName, kGetVariableSize,
  kSetVariableData, kLocateProtocolGuid, kInstallHandle, kCreateEventEvent, kWildNotify, kSpin,
  kCommunicateBuffer, kCommunicateSize,
};

UINT64 *volatile mPlantedAddress;
volatile UINT32 mPlantedDivisor;

void EFIAPI REAL_CALLBACK(EFI_EVENT Event, void *Context);

struct PLANTED_RECORD {
  UINT64 First;
  UINT64 Second;
  UINT64 Third;
};

// Read-only: a size the firmware would write lands in it.
static const UINTN mConstantSize = 16;
static CHAR16 mPlantedName[] = u"Setup";
static EFI_GUID mPlantedGuid = gSetupVariableGuid;
static CHAR16 mChoiceName[] = u"PlantedFault";

__attribute__((noinline)) UINT64 PlantedRecursion(UINT64 Depth) {
  volatile UINT8 Frame[512];
  Frame[Depth % sizeof Frame] = (UINT8)Depth;
  return PlantedRecursion(Depth + 1) + Frame[0];
}

__attribute__((noinline)) void PlantedFault(void) {
  volatile PLANTED_RECORD *volatile Record = nullptr;
  void(EFIAPI *volatile Function)(void) = nullptr;
  EFI_RUNTIME_SERVICES *Runtime = mFirmwareContext.RuntimeServices;
  EFI_BOOT_SERVICES *Boot = mFirmwareContext.BootServices;
  void *const Wild = (void *)(UINTN)0x10;
  UINTN Size = 4026;
  EFI_EVENT Event = nullptr;
  UINT8 Choice = kNoFault;
  UINTN ChoiceSize = sizeof Choice;
  if (EFI_ERROR(Runtime->GetVariable(mChoiceName, &mPlantedGuid, nullptr, &ChoiceSize, &Choice))) Choice = kNoFault;
  switch (Choice) {
    case kReadNull:
      mPlantedDivisor = (UINT32)Record->Second;
      break;
    case kWriteNull:
      Record->Third = 1;
      break;
    case kUndefined:
      // Not __builtin_trap: a handler that steps over the UD2 goes on here.
      __asm__ volatile("ud2");
      break;
    case kDivide:
      mPlantedDivisor = 100 / mPlantedDivisor;
      break;
    case kReadPlanted:
      mPlantedDivisor = (UINT32)*mPlantedAddress;
      break;
    case kCallNull:
      Function();
      break;
    case kRecursion:
      mPlantedDivisor = (UINT32)PlantedRecursion(0);
      break;
    case kBreakpoint:
      __asm__ volatile("int3");
      break;
    case kReturnToStack:
      // A return whose address is a stack address; above it a zero, so no
      // return address of the image is found there either.
      __asm__ volatile("sub $16, %%rsp\n\tmovq $0, 8(%%rsp)\n\tlea -64(%%rsp), %%rax\n\tmov %%rax, (%%rsp)\n\tret"
                       ::: "rax", "memory");
      break;
    case kJumpFar:
      __asm__ volatile("pushq $0\n\tmovabs $0xfce9202020, %%rax\n\tjmp *%%rax" ::: "rax", "memory");
      break;
    case kGetVariableData:
      (void)Runtime->GetVariable(mPlantedName, &mPlantedGuid, nullptr, &Size, Wild);
      break;
    case kGetVariableName:
      (void)Runtime->GetVariable((CHAR16 *)Wild, &mPlantedGuid, nullptr, &Size, nullptr);
      break;
    case kGetVariableSize:
      (void)Runtime->GetVariable(mPlantedName, &mPlantedGuid, nullptr, (UINTN *)&mConstantSize, nullptr);
      break;
    case kSetVariableData:
      (void)Runtime->SetVariable(mPlantedName, &mPlantedGuid, 7, 16, Wild);
      break;
    case kLocateProtocolGuid: {
      void *Interface = nullptr;
      (void)Boot->LocateProtocol((EFI_GUID *)Wild, nullptr, &Interface);
      break;
    }
    case kInstallHandle:
      (void)Boot->InstallProtocolInterface((EFI_HANDLE *)Wild, &mPlantedGuid, EFI_NATIVE_INTERFACE, nullptr);
      break;
    case kCreateEventEvent:
      (void)Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PmRegisterCallBack, nullptr, (EFI_EVENT *)Wild);
      break;
    case kWildNotify:
      if (!EFI_ERROR(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, (EFI_EVENT_NOTIFY)(UINTN)0xfce9202020ULL,
                                       nullptr, &Event))) {
        (void)Boot->SignalEvent(Event);
      }
      break;
    case kCommunicateBuffer:
    case kCommunicateSize: {
      EFI_SMM_COMMUNICATION_PROTOCOL *Smm = nullptr;
      if (!EFI_ERROR(Boot->LocateProtocol(GuidArg(gEfiSmmCommunicationProtocolGuid), nullptr, (void **)&Smm))) {
        UINTN CommSize = 64;
        if (Choice == kCommunicateBuffer) {
          (void)Smm->Communicate(Smm, Wild, &CommSize);
        } else {
          UINT8 Buffer[64] = {};
          (void)Smm->Communicate(Smm, Buffer, (UINTN *)Wild);
        }
      }
      break;
    }
    case kSpin:
      // Nothing the model can see: only the watchdog ends this.
      for (volatile UINT32 Round = 0;; Round = Round + 1) {
      }
      break;
    default:
      break;
  }
}

void EFIAPI PLANTED_CALLBACK(EFI_EVENT Event, void *Context) {
  PlantedFault();
  REAL_CALLBACK(Event, Context);
}
}
