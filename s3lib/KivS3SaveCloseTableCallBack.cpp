// At the first Ready To Boot: check the table, close it with its end marker,
// hand it to SMM and free it.
#include "include/ByteAccess.h"
#include "debug_print/DebugPrint.h"
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "halt/HaltCode.h"
#include "s3lib/S3Lib.h"
#include "s3lib/S3LibHaltSites.h"
#include "s3lib/S3LibMessages.h"
#include "s3lib/S3LibState.h"
#include "s3lib/SmmCommunication.h"

namespace {

void WriteHandoverMessage(UINT8 *Buffer) {
  // The buffer is prepared elsewhere, at no known alignment.
  SetBytes(Buffer, 0, sizeof(S3_TABLE_HANDOVER_BUFFER));
  CopyBytes(Buffer + offsetof(S3_TABLE_HANDOVER_BUFFER, HeaderGuid), &gS3TableHandoverGuid, sizeof(EFI_GUID));
  WriteUnaligned64(Buffer + offsetof(S3_TABLE_HANDOVER_BUFFER, MessageLength), sizeof(S3_TABLE_HANDOVER));
  UINT8 *Message = Buffer + offsetof(S3_TABLE_HANDOVER_BUFFER, Message);
  WriteUnaligned32(Message + offsetof(S3_TABLE_HANDOVER, Request), S3_TABLE_HANDOVER_REQUEST);
  WriteUnaligned64(Message + offsetof(S3_TABLE_HANDOVER, PrivateData), (UINT64)(UINTN)mKivS3LibPrivateData);
}

}  // namespace

void EFIAPI KivS3SaveCloseTableCallBack(EFI_EVENT Event, void *Context) {
  EFI_BOOT_SERVICES *BootServices = mFirmwareContext.BootServices;

  // Closed first, so a second Ready To Boot finds nothing to run.
  if (Event != nullptr) {
    (void)BootServices->CloseEvent(Event);
    if (Event == mCloseTableEvent) {
      mCloseTableEvent = nullptr;
    }
  }
  DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_CLOSE_TABLE);

  UINT8 *Table = mKivS3LibPrivateData->Table;
  if (Table == nullptr) {
    DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_TABLE_NULL);
    return;
  }
  if (CheckS3Table() != S3_TABLE_VALID) {
    return;
  }
  WriteUnaligned16(Table + ReadUnaligned64(Table + S3_TABLE_END_OFFSET_OFFSET), S3_TABLE_END_MARKER);

  PCD_PROTOCOL *Pcd = (PCD_PROTOCOL *)FindPcdProtocol();
  if (Pcd == nullptr) {
    DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_PCD_PROTOCOL_FAIL);
    return;
  }
  UINT8 *Buffer = (UINT8 *)(UINTN)Pcd->Get64(PCD_TOKEN_SMM_COMM_BUFFER);
  // Nothing a released halt changes can supply a buffer: the close ends here.
  if (Buffer == nullptr) {
    HaltWithCode(HALT_S3_COMM_BUFFER_MISSING);
    return;
  }
  WriteHandoverMessage(Buffer);

  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = nullptr;
  EFI_STATUS Status =
      BootServices->LocateProtocol(GuidArg(gEfiSmmCommunicationProtocolGuid), nullptr, (void **)&SmmCommunication);
  // Success without an interface is not found either.
  if (Status != EFI_SUCCESS || SmmCommunication == nullptr) {
    HaltWithCode(HALT_S3_SMM_COMM_NOT_FOUND);
  }
  if (SmmCommunication == nullptr) {
    DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_SMM_COMM_FAIL);
    return;
  }

  UINTN CommSize = sizeof(S3_TABLE_HANDOVER_BUFFER);
  (void)SmmCommunication->Communicate(SmmCommunication, Buffer, &CommSize);
  mKivS3LibPrivateData->Closed = 1;
  // The Table field keeps the old address; the handler took what it needed during the call.
  (void)BootServices->FreePool(Table);
}
