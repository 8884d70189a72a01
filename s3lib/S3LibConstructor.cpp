// Start-up of the resume-script library: adopt the shared private data, or
// create it with the BootScriptLock and CloseTable events as the first module.
#include "include/ByteAccess.h"
#include "debug_print/DebugPrint.h"
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "halt/HaltCode.h"
#include "include/ProcessorAccess.h"
#include "s3lib/S3Lib.h"
#include "s3lib/S3LibHaltSites.h"
#include "s3lib/S3LibMessages.h"
#include "s3lib/S3LibState.h"

namespace {

// Steps after the private data exists. It is published before any event
// that could run BootScriptLockCallBack.
EFI_STATUS CreateS3LibEvents(void) {
  EFI_BOOT_SERVICES *BootServices = mFirmwareContext.BootServices;

  EFI_EVENT Event = nullptr;
  (void)BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BootScriptLockCallBack, nullptr, &Event);
  // Kept before the signal: when Ready To Lock is already installed the
  // callback closes the event during SignalEvent and clears this handle.
  mBootScriptLockEvent = Event;
  void *Registration = nullptr;
  (void)BootServices->RegisterProtocolNotify(GuidArg(gEfiDxeSmmReadyToLockProtocolGuid), Event, &Registration);
  (void)BootServices->SignalEvent(Event);

  if (Event == nullptr) {
    HaltWithCode(HALT_S3_LOCK_EVENT_NULL);
    if (Event == nullptr) {
      DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_LOCK_EVENT_FAIL);
      return EFI_UNSUPPORTED;
    }
  }

  EFI_STATUS Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KivS3SaveCloseTableCallBack,
                                                  nullptr, &gEfiEventReadyToBootGuid, &mCloseTableEvent);
  if (Status != EFI_SUCCESS) {
    HaltWithCode(HALT_S3_CLOSE_EVENT_STATUS);
    if (EFI_ERROR(Status)) {
      DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_CLOSE_EVENT_FAIL);
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS S3LibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PCD_PROTOCOL *Pcd = (PCD_PROTOCOL *)FindPcdProtocol();
  UINT64 Existing = (Pcd != nullptr) ? Pcd->Get64(PCD_TOKEN_S3_LIB_PRIVATE_DATA) : 0;

  if ((ReadMsr(MSR_MMIO_CONFIG_BASE) & MSR_MMIO_CONFIG_BASE_ENABLE) == 0) {
    HaltWithCode(HALT_S3_MMIO_WINDOW_DISABLED);
  }

  // Without the PCD protocol the shared private data can be neither found nor
  // published: nothing is created, so no callback runs against it.
  if (Pcd == nullptr) {
    DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_PCD_PROTOCOL_FAIL);
    return EFI_UNSUPPORTED;
  }

  if (Existing != 0) {
    mKivS3LibPrivateData = (KIV_S3_LIB_PRIVATE_DATA *)(UINTN)Existing;
    return EFI_SUCCESS;
  }

  DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_PRIVATE_DATA_ALLOCATION);
  void *Buffer = nullptr;
  EFI_STATUS Status =
      mFirmwareContext.BootServices->AllocatePool(EfiRuntimeServicesData, sizeof(KIV_S3_LIB_PRIVATE_DATA), &Buffer);
  if (EFI_ERROR(Status)) {
    Buffer = nullptr;
  }
  if (Buffer == nullptr) {
    HaltWithCode(HALT_S3_PRIVATE_DATA_NO_MEMORY);
    DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_PRIVATE_DATA_ALLOCATE_FAIL);
    return EFI_OUT_OF_RESOURCES;
  }
  SetBytes(Buffer, 0, sizeof(KIV_S3_LIB_PRIVATE_DATA));
  KIV_S3_LIB_PRIVATE_DATA *PrivateData = (KIV_S3_LIB_PRIVATE_DATA *)Buffer;
  PrivateData->Locked = 0;
  PrivateData->Closed = 0;
  PrivateData->Table = nullptr;

  (void)Pcd->Set64(PCD_TOKEN_S3_LIB_PRIVATE_DATA, (UINT64)(UINTN)PrivateData);
  mKivS3LibPrivateData = PrivateData;

  return CreateS3LibEvents();
}
