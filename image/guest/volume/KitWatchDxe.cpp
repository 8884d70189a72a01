// The watch module, dispatched early: reports on COM1 when the protocols the
// driver waits for arrive, each image the DXE core loads from a firmware
// volume, End of DXE, Ready To Lock and Ready To Boot, so the harness sees
// the order of dispatch. When the harness asks for it (fw_cfg
// opt/kit/wait-debugger), it holds the boot as the driver's image is loaded,
// before its entry runs, until the debugger clears the flag.
#include "KitContext.h"
#include "KitLog.h"
#include "KitPort.h"
#include "KitFwCfg.h"
#include "KitVolumeGuids.h"

extern "C" {
// The harness's debugger clears this once its breakpoints are in place.
volatile UINT8 mKitDebuggerWait = 1;
}

namespace {

struct WATCHED_PROTOCOL {
  const char *Name;
  const EFI_GUID *Guid;
  EFI_EVENT Event;
};

WATCHED_PROTOCOL mWatched[] = {
    {"variable-arch", &gKitVariableArchProtocolGuid, nullptr},
    {"variable-write-arch", &gKitVariableWriteArchProtocolGuid, nullptr},
    {"reset-arch", &gKitResetArchProtocolGuid, nullptr},
    {"pcd", &dxesim::kPcdProtocolGuid, nullptr},
    {"ready-to-lock", &dxesim::kDxeSmmReadyToLockProtocolGuid, nullptr},
};

EFI_GUID mDriverFile;
BOOLEAN mDriverFileKnown;
BOOLEAN mWaitForDebugger;
void *mImageRegistration;

BOOLEAN SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  const UINT8 *A = (const UINT8 *)&Left;
  const UINT8 *B = (const UINT8 *)&Right;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The GUID of the firmware file a path ends in, or null.
const EFI_GUID *FirmwareFileOf(const void *Path) {
  const UINT8 *Node = (const UINT8 *)Path;
  const EFI_GUID *File = nullptr;
  for (UINTN Count = 0; Node != nullptr && Count < 64; Count++) {
    const KIT_DEVICE_PATH_NODE *Header = (const KIT_DEVICE_PATH_NODE *)Node;
    UINT16 Length = (UINT16)(Header->Length[0] | Header->Length[1] << 8);
    if (Header->Type == kKitEndOfPath || Length < sizeof(KIT_DEVICE_PATH_NODE)) {
      break;
    }
    File = (Header->Type == kKitMediaDevicePath && Header->SubType == kKitFirmwareFileNode &&
            Length >= sizeof(KIT_DEVICE_PATH_NODE) + sizeof(EFI_GUID))
               ? (const EFI_GUID *)(Node + sizeof(KIT_DEVICE_PATH_NODE))
               : nullptr;
    Node += Length;
  }
  return File;
}

void WaitForDebugger(void) {
  KitSayHex("wait-debugger", "flag", (UINT64)(UINTN)&mKitDebuggerWait);
  while (mKitDebuggerWait != 0) {
    KitPause();
  }
  KitSay("debugger attached");
  mKitDebuggerWait = 1;
}

void EFIAPI ImageLoaded(EFI_EVENT Event, void *Context) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(((KIT_LOCATE_HANDLE)mKitBootServices->LocateHandle)(ByRegisterNotify, nullptr, mImageRegistration,
                                                                       &Size, &Handle))) {
      return;
    }
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (EFI_ERROR(((KIT_HANDLE_PROTOCOL)mKitBootServices->HandleProtocol)(
            Handle, dxesim::MutableGuid(gKitLoadedImageProtocolGuid), (void **)&Loaded))) {
      continue;
    }
    const EFI_GUID *File = FirmwareFileOf(Loaded->FilePath);
    if (File == nullptr) {
      continue;
    }
    if (!mDriverFileKnown || !SameGuid(*File, mDriverFile)) {
      KitLogBegin("image loaded");
      KitLogGuid("file", *File);
      KitLogEnd();
      continue;
    }
    KitLogBegin("driver loaded");
    KitLogHex("status", EFI_SUCCESS);
    KitLogGuid("file", *File);
    KitLogHex("base", (UINT64)(UINTN)Loaded->ImageBase);
    KitLogHex("size", Loaded->ImageSize);
    KitLogHex("code-type", Loaded->ImageCodeType);
    KitLogHex("data-type", Loaded->ImageDataType);
    KitLogEnd();
    if (mWaitForDebugger) {
      WaitForDebugger();
    }
  }
}

void EFIAPI ProtocolArrived(EFI_EVENT Event, void *Context) {
  WATCHED_PROTOCOL *Watched = (WATCHED_PROTOCOL *)Context;
  void *Interface = nullptr;
  if (Watched->Event == nullptr ||
      EFI_ERROR(mKitBootServices->LocateProtocol(dxesim::MutableGuid(*Watched->Guid), nullptr, &Interface))) {
    return;
  }
  KitLogBegin("protocol");
  KitLogText(" name=");
  KitLogText(Watched->Name);
  KitLogEnd();
  mKitBootServices->CloseEvent(Watched->Event);
  Watched->Event = nullptr;
}

void EFIAPI EndOfDxe(EFI_EVENT Event, void *Context) { KitSay("end-of-dxe"); }

void ReadConfiguration(void) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(KitFwCfgReadFile("opt/kit/driver-file", &Data, &Size))) {
    if (Size == sizeof(EFI_GUID)) {
      mDriverFile = *(const EFI_GUID *)Data;
      mDriverFileKnown = TRUE;
    }
    mKitBootServices->FreePool(Data);
  }
  if (!EFI_ERROR(KitFwCfgReadFile("opt/kit/wait-debugger", &Data, &Size))) {
    mWaitForDebugger = TRUE;
    mKitBootServices->FreePool(Data);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitWatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KitStart(ImageHandle, SystemTable);
  ReadConfiguration();
  KitLogBegin("watch start");
  if (mDriverFileKnown) {
    KitLogGuid("driver-file", mDriverFile);
  }
  KitLogHex("wait-debugger", mWaitForDebugger);
  KitLogEnd();
  for (WATCHED_PROTOCOL &Watched : mWatched) {
    void *Interface = nullptr;
    if (!EFI_ERROR(mKitBootServices->LocateProtocol(dxesim::MutableGuid(*Watched.Guid), nullptr, &Interface))) {
      KitLogBegin("protocol");
      KitLogText(" name=");
      KitLogText(Watched.Name);
      KitLogText(" present-before-watch=1");
      KitLogEnd();
      continue;
    }
    mKitBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProtocolArrived, &Watched, &Watched.Event);
    void *Registration = nullptr;
    mKitBootServices->RegisterProtocolNotify(dxesim::MutableGuid(*Watched.Guid), Watched.Event, &Registration);
  }
  EFI_EVENT Event = nullptr;
  mKitBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ImageLoaded, nullptr, &Event);
  mKitBootServices->RegisterProtocolNotify(dxesim::MutableGuid(gKitLoadedImageProtocolGuid), Event, &mImageRegistration);
  mKitBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxe, nullptr,
                                  dxesim::MutableGuid(gKitEndOfDxeEventGroupGuid), &Event);
  mKitBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KitReadyToBootCallBack, nullptr,
                                  dxesim::MutableGuid(dxesim::kReadyToBootEventGroupGuid), &Event);
  return EFI_SUCCESS;
}
