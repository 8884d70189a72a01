// BOOTX64.EFI of the firmware run: plays the modules that the driver expects
// beside it and the firmware lacks, seeds the setup variables on the first
// boot, then loads and starts the driver from the same drive and drives the
// rest of the boot (trigger protocol, Ready To Boot) while it reports on COM1.
#include "sim/trace/PlatformGuids.h"
#include "KitContext.h"
#include "KitLog.h"
#include "KitPort.h"

extern "C" {
// The harness's debugger clears this once its breakpoints are in place.
volatile UINT8 mKitDebuggerWait = 1;
}

namespace {

const CHAR16 kDriverPath[] = u"\\SetupMirrorDxe.efi";
const CHAR16 kSetupSeedPath[] = u"\\kit\\Setup.bin";
const CHAR16 kSetupSspSeedPath[] = u"\\kit\\KivSetupSSP.bin";
// Present when the harness attaches a debugger before the driver starts.
const CHAR16 kWaitDebuggerPath[] = u"\\kit\\wait-debugger";


EFI_STATUS LoadDriver(EFI_HANDLE *DriverHandle) {
  UINT8 *Image = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = KitReadFile(kDriverPath, &Image, &Size);
  if (EFI_ERROR(Status)) {
    KitSayHex("driver read-failed", "status", Status);
    return Status;
  }
  Status = ((KIT_LOAD_IMAGE)mKitBootServices->LoadImage)(FALSE, mKitImageHandle, nullptr, Image, Size,
                                                          DriverHandle);
  mKitBootServices->FreePool(Image);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = ((KIT_HANDLE_PROTOCOL)mKitBootServices->HandleProtocol)(
        *DriverHandle, dxesim::MutableGuid(gKitLoadedImageProtocolGuid), (void **)&Loaded);
  }
  KitLogBegin("driver loaded");
  KitLogHex("status", Status);
  KitLogHex("file-size", Size);
  if (Loaded != nullptr) {
    KitLogHex("base", (UINT64)(UINTN)Loaded->ImageBase);
    KitLogHex("size", Loaded->ImageSize);
    // The memory types follow the image's subsystem: a boot-service driver
    // gets boot-services code and data, an application loader code and data.
    KitLogHex("code-type", Loaded->ImageCodeType);
    KitLogHex("data-type", Loaded->ImageDataType);
  }
  KitLogEnd();
  return Status;
}

void WaitForDebugger(void) {
  if (!KitFileExists(kWaitDebuggerPath)) {
    return;
  }
  KitSayHex("wait-debugger", "flag", (UINT64)(UINTN)&mKitDebuggerWait);
  while (mKitDebuggerWait != 0) {
    KitPause();
  }
  KitSay("debugger attached");
}

// The boot manager signalled Ready To Boot before it started this
// application, that is before the driver existed; the kit signals it again
// as the boot manager would before starting an operating system.
void SignalReadyToBoot(void) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = mKitBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KitReadyToBootCallBack, nullptr,
                                                      dxesim::MutableGuid(dxesim::kReadyToBootEventGroupGuid), &Event);
  if (EFI_ERROR(Status)) {
    KitSayHex("ready-to-boot create-failed", "status", Status);
    return;
  }
  KitSay("ready-to-boot signalling");
  Status = mKitBootServices->SignalEvent(Event);
  mKitBootServices->CloseEvent(Event);
  KitSayHex("ready-to-boot signalled", "status", Status);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitLoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  // A halted driver waits for the harness, not for the boot manager's watchdog.
  ((KIT_SET_WATCHDOG_TIMER)mKitBootServices->SetWatchdogTimer)(0, 0, 0, nullptr);
  KitSay("loader start");

  KitSeedVariableFromFile(kKitSetupName, dxesim::kSetupVariableGuid, kSetupSeedPath);
  KitSeedVariableFromFile(kKitSetupSspName, dxesim::kSetupSspVariableGuid, kSetupSspSeedPath);
  KitReportVariables();

  void *ReadyToLock = nullptr;
  EFI_STATUS Status =
      mKitBootServices->LocateProtocol(dxesim::MutableGuid(dxesim::kDxeSmmReadyToLockProtocolGuid), nullptr, &ReadyToLock);
  KitSayHex("ready-to-lock", "present", !EFI_ERROR(Status));
  KitInstallPcdLayer();
  KitInstallConfigTokenService();
  KitInstallSmmCommunication();

  EFI_HANDLE Driver = nullptr;
  if (EFI_ERROR(LoadDriver(&Driver))) {
    KitSay("loader failed");
    return EFI_LOAD_ERROR;
  }
  WaitForDebugger();
  KitSay("driver starting");
  Status = ((KIT_START_IMAGE)mKitBootServices->StartImage)(Driver, nullptr, nullptr);
  KitSayHex("driver started", "status", Status);

  KitBuildResumeScriptTable();
  KitReportResumeScriptState("before-trigger");
  KitInstallTrigger();
  SignalReadyToBoot();
  KitReportResumeScriptState("after-ready-to-boot");
  KitReportVariables();

  KitSay("loader done");
  mKitRuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
