// The resume-script side that other modules play: an SMM communication
// protocol whose handler records the handover message, and the module that
// builds the table and hangs it on the shared private data.
#include "include/ByteAccess.h"
#include "sim/trace/PlatformGuids.h"
#include "KitContext.h"
#include "KitLog.h"
#include "s3lib/S3LibPrivateData.h"
#include "s3lib/SmmCommunication.h"

namespace {

// The table the kit builds: where its boundary marker and end marker go.
constexpr UINTN kTableSize = 0x300;
constexpr UINT64 kBoundaryOffset = 0x100;
constexpr UINT64 kEndOffset = 0x200;

EFI_SMM_COMMUNICATION_PROTOCOL mKitSmmCommunication;

// The library frees the table as soon as Communicate returns, so the handler
// takes what it checks during the call.
EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, void *CommBuffer, UINTN *CommSize) {
  KitLogBegin("smm communicate");
  if (CommBuffer == nullptr || CommSize == nullptr) {
    KitLogText(" invalid=1");
    KitLogEnd();
    return EFI_INVALID_PARAMETER;
  }
  KitLogHex("size", *CommSize);
  const UINT8 *Message = (const UINT8 *)CommBuffer;
  KitLogBytes("message", Message, *CommSize < sizeof(S3_TABLE_HANDOVER_BUFFER) ? *CommSize : sizeof(S3_TABLE_HANDOVER_BUFFER));
  if (*CommSize >= sizeof(S3_TABLE_HANDOVER_BUFFER)) {
    const KIV_S3_LIB_PRIVATE_DATA *Private = (const KIV_S3_LIB_PRIVATE_DATA *)(UINTN)ReadUnaligned64(Message + offsetof(S3_TABLE_HANDOVER_BUFFER, Message.PrivateData));
    if (Private != nullptr) {
      KitLogBytes("private", (const UINT8 *)Private, sizeof(*Private));
      const UINT8 *Table = Private->Table;
      if (Table != nullptr) {
        KitLogHex("table-signature", ReadUnaligned32(Table + S3_TABLE_SIGNATURE_OFFSET));
        UINT64 End = ReadUnaligned64(Table + S3_TABLE_END_OFFSET_OFFSET);
        KitLogHex("table-end-offset", End);
        if (End + 2 <= kTableSize) {
          KitLogHex("table-end-marker", ReadUnaligned16(Table + End));
        }
      }
    }
  }
  KitLogEnd();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS KitInstallSmmCommunication(void) {
  void *Existing = nullptr;
  if (!EFI_ERROR(mKitBootServices->LocateProtocol(dxesim::MutableGuid(dxesim::kSmmCommunicationProtocolGuid), nullptr, &Existing))) {
    // The firmware has SMM of its own; the driver would find that one first.
    KitSayHex("smm firmware-protocol", "interface", (UINT64)(UINTN)Existing);
    return EFI_ALREADY_STARTED;
  }
  mKitSmmCommunication.Communicate = Communicate;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = mKitBootServices->InstallProtocolInterface(
      &Handle, dxesim::MutableGuid(dxesim::kSmmCommunicationProtocolGuid), EFI_NATIVE_INTERFACE, &mKitSmmCommunication);
  KitSayHex("smm installed", "status", Status);
  return Status;
}

void KitBuildResumeScriptTable(void) {
  KIV_S3_LIB_PRIVATE_DATA *Private = (KIV_S3_LIB_PRIVATE_DATA *)(UINTN)KitPcdPrivateData();
  if (Private == nullptr) {
    KitSay("s3 build no-private-data");
    return;
  }
  UINT8 *Table = nullptr;
  EFI_STATUS Status = mKitBootServices->AllocatePool(EfiBootServicesData, kTableSize, (void **)&Table);
  if (EFI_ERROR(Status)) {
    KitSayHex("s3 build allocate-failed", "status", Status);
    return;
  }
  for (UINTN Index = 0; Index < kTableSize; Index++) {
    Table[Index] = 0;
  }
  WriteUnaligned32(Table + S3_TABLE_SIGNATURE_OFFSET, S3_TABLE_SIGNATURE);
  WriteUnaligned64(Table + S3_TABLE_BOUNDARY_OFFSET_OFFSET, kBoundaryOffset);
  WriteUnaligned64(Table + S3_TABLE_END_OFFSET_OFFSET, kEndOffset);
  WriteUnaligned32(Table + kBoundaryOffset, S3_TABLE_BOUNDARY_MARKER);
  Private->Table = Table;
  KitLogBegin("s3 build");
  KitLogHex("private", (UINT64)(UINTN)Private);
  KitLogHex("table", (UINT64)(UINTN)Table);
  KitLogEnd();
}

void KitReportResumeScriptState(const char *When) {
  const KIV_S3_LIB_PRIVATE_DATA *Private = (const KIV_S3_LIB_PRIVATE_DATA *)(UINTN)KitPcdPrivateData();
  KitLogBegin("s3 state");
  KitLogText(" when=");
  KitLogText(When);
  KitLogHex("private", (UINT64)(UINTN)Private);
  if (Private != nullptr) {
    KitLogHex("locked", Private->Locked);
    KitLogHex("closed", Private->Closed);
    KitLogHex("table", (UINT64)(UINTN)Private->Table);
  }
  KitLogEnd();
}
}
