// Files of the boot volume: the FAT drive the harness prepares.
#include "KitContext.h"
#include "KitLog.h"

namespace {

// The largest file the kit reads: the driver image or a seed.
constexpr UINTN kMaxFileSize = 4 * 1024 * 1024;

// Goes from the kit's own image to the device it was loaded from, then to that device's file
// system and root directory. The first step that fails ends the search with its status. On success
// the caller must close the file.
EFI_STATUS OpenFile(const CHAR16 *Path, EFI_FILE_PROTOCOL **File) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = ((KIT_HANDLE_PROTOCOL)mKitBootServices->HandleProtocol)(
      mKitImageHandle, dxesim::MutableGuid(gKitLoadedImageProtocolGuid), (void **)&Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = ((KIT_HANDLE_PROTOCOL)mKitBootServices->HandleProtocol)(
      Loaded->DeviceHandle, dxesim::MutableGuid(gKitSimpleFileSystemProtocolGuid), (void **)&Volume);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Root->Open(Root, File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0);
  // Closed whether or not Open succeeded; an opened file stays valid without its root handle.
  Root->Close(Root);
  return Status;
}

}  // namespace

extern "C" {

// Any failure on the way, not just a missing file, counts as absent.
BOOLEAN KitFileExists(const CHAR16 *Path) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(OpenFile(Path, &File))) {
    return FALSE;
  }
  File->Close(File);
  return TRUE;
}

EFI_STATUS KitReadFile(const CHAR16 *Path, UINT8 **Data, UINTN *Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = OpenFile(Path, &File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  void *Buffer = nullptr;
  Status = mKitBootServices->AllocatePool(EfiBootServicesData, kMaxFileSize, &Buffer);
  if (!EFI_ERROR(Status)) {
    UINTN Length = kMaxFileSize;
    Status = File->Read(File, &Length, Buffer);
    if (!EFI_ERROR(Status) && Length == kMaxFileSize) {
      // Filling the buffer completely means the file may be larger.
      Status = EFI_BUFFER_TOO_SMALL;
    }
    if (EFI_ERROR(Status)) {
      mKitBootServices->FreePool(Buffer);
    } else {
      *Data = (UINT8 *)Buffer;
      *Size = Length;
    }
  }
  File->Close(File);
  return Status;
}

void KitSeedVariableFromFile(const CHAR16 *Name, const EFI_GUID &Guid, const CHAR16 *SeedPath) {
  KitSeedVariableFrom(Name, Guid, [](const void *Path, UINT8 **Data, UINTN *Size) {
    return KitReadFile((const CHAR16 *)Path, Data, Size);
  }, SeedPath);
}
}
