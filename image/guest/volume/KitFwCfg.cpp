// QEMU's fw_cfg through its I/O ports: a 16-bit selector at 0x510 and a byte
// data port at 0x511 that steps through the selected item. Item 0x19 is the
// directory: a big-endian count, then 64-byte entries (big-endian size and
// selector, two reserved bytes, a 56-byte name).
#include "KitFwCfg.h"

#include "KitContext.h"
#include "KitPort.h"

namespace {

constexpr UINT16 kSelectorPort = 0x510;
constexpr UINT16 kDataPort = 0x511;
constexpr UINT16 kDirectorySelector = 0x19;
constexpr UINTN kNameLength = 56;

UINT32 ReadBigEndian32(void) {
  UINT32 Value = 0;
  for (int Index = 0; Index < 4; Index++) {
    Value = (Value << 8) | KitIn8(kDataPort);
  }
  return Value;
}

BOOLEAN NameIs(const UINT8 *Entry, const char *Name) {
  for (UINTN Index = 0; Index < kNameLength; Index++) {
    if (Entry[Index] != (UINT8)Name[Index]) {
      return FALSE;
    }
    if (Name[Index] == '\0') {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

extern "C" EFI_STATUS KitFwCfgReadFile(const char *Name, UINT8 **Data, UINTN *Size) {
  KitOut16(kSelectorPort, kDirectorySelector);
  UINT32 Count = ReadBigEndian32();
  for (UINT32 File = 0; File < Count; File++) {
    UINT32 FileSize = ReadBigEndian32();
    UINT16 Selector = (UINT16)(KitIn8(kDataPort) << 8);
    Selector |= KitIn8(kDataPort);
    KitIn8(kDataPort);
    KitIn8(kDataPort);
    UINT8 Entry[kNameLength];
    for (UINTN Index = 0; Index < kNameLength; Index++) {
      Entry[Index] = KitIn8(kDataPort);
    }
    if (!NameIs(Entry, Name)) {
      continue;
    }
    void *Buffer = nullptr;
    EFI_STATUS Status = mKitBootServices->AllocatePool(EfiBootServicesData, FileSize == 0 ? 1 : FileSize, &Buffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    KitOut16(kSelectorPort, Selector);
    for (UINT32 Index = 0; Index < FileSize; Index++) {
      ((UINT8 *)Buffer)[Index] = KitIn8(kDataPort);
    }
    *Data = (UINT8 *)Buffer;
    *Size = FileSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
