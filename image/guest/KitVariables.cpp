// The two setup variables: seeded from the FAT drive on the first boot, and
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

void KitSeedVariable(const CHAR16 *Name, const EFI_GUID &Guid, const CHAR16 *SeedPath) {
  UINTN Size = 0;
  EFI_STATUS Status = mKitRuntimeServices->GetVariable(const_cast<CHAR16 *>(Name), dxesim::MutableGuid(Guid), nullptr, &Size,
                                                       nullptr);
  if (Status != EFI_NOT_FOUND) {
    return;  // already in the store: not the first boot
  }
  UINT8 *Data = nullptr;
  Status = KitReadFile(SeedPath, &Data, &Size);
  KitLogBegin("seed");
  KitLogName("name", Name);
  if (EFI_ERROR(Status)) {
    KitLogHex("file-status", Status);
    KitLogEnd();
    return;
  }
  Status = mKitRuntimeServices->SetVariable(const_cast<CHAR16 *>(Name), dxesim::MutableGuid(Guid), kSeedAttributes, Size,
                                            Data);
  KitLogHex("size", Size);
  KitLogHex("status", Status);
  KitLogEnd();
  mKitBootServices->FreePool(Data);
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
