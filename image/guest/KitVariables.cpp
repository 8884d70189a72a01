// The two setup variables: seeded on the first boot (from the FAT drive or from
// what the firmware-volume path reads from QEMU's fw_cfg), and
// reported whole so the harness sees what the store holds.
#include "KitContext.h"
#include "KitLog.h"

namespace {

// Both variables fit; a larger one is reported with its size only.
constexpr UINTN kReportBufferSize = 8192;
// A platform's setup variables live in NVRAM and are read at run time too.
constexpr UINT32 kSeedAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

extern "C" {

const CHAR16 kKitSetupName[] = u"Setup";
const CHAR16 kKitSetupSspName[] = u"KivSetupSSP";

BOOLEAN KitVariableAbsent(const CHAR16 *Name, const EFI_GUID &Guid) {
  UINTN Size = 0;
  return mKitRuntimeServices->GetVariable(const_cast<CHAR16 *>(Name), dxesim::MutableGuid(Guid), nullptr, &Size,
                                          nullptr) == EFI_NOT_FOUND;
}

void KitSeedVariableFrom(const CHAR16 *Name, const EFI_GUID &Guid, KIT_SEED_READER Read, const void *Source) {
  if (!KitVariableAbsent(Name, Guid)) {
    return;  // already in the store: not the first boot
  }
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Read(Source, &Data, &Size);
  KitSeedVariable(Name, Guid, Status, Data, Size);
  if (!EFI_ERROR(Status)) {
    mKitBootServices->FreePool(Data);
  }
}

void KitSeedVariable(const CHAR16 *Name, const EFI_GUID &Guid, EFI_STATUS FileStatus, const UINT8 *Data, UINTN Size) {
  KitLogBegin("seed");
  KitLogName("name", Name);
  if (EFI_ERROR(FileStatus)) {
    KitLogHex("file-status", FileStatus);
    KitLogEnd();
    return;
  }
  EFI_STATUS Status = mKitRuntimeServices->SetVariable(const_cast<CHAR16 *>(Name), dxesim::MutableGuid(Guid),
                                                       kSeedAttributes, Size, const_cast<UINT8 *>(Data));
  KitLogHex("size", Size);
  KitLogHex("status", Status);
  KitLogEnd();
}

void KitReportVariables(void) {
  KitReportVariable(kKitSetupName, dxesim::kSetupVariableGuid);
  KitReportVariable(kKitSetupSspName, dxesim::kSetupSspVariableGuid);
}

void KitReportVariable(const CHAR16 *Name, const EFI_GUID &Guid) {
  void *Buffer = nullptr;
  if (EFI_ERROR(mKitBootServices->AllocatePool(EfiBootServicesData, kReportBufferSize, &Buffer))) {
    KitSay("var allocate-failed");
    return;
  }
  UINT32 Attributes = 0;
  UINTN Size = kReportBufferSize;
  EFI_STATUS Status = mKitRuntimeServices->GetVariable(const_cast<CHAR16 *>(Name), dxesim::MutableGuid(Guid), &Attributes, &Size,
                                                       Buffer);
  KitLogBegin("var");
  KitLogName("name", Name);
  KitLogHex("status", Status);
  if (!EFI_ERROR(Status)) {
    KitLogHex("attributes", Attributes);
    KitLogHex("size", Size);
    KitLogBytes("data", (const UINT8 *)Buffer, Size);
  }
  KitLogEnd();
  mKitBootServices->FreePool(Buffer);
}
}
