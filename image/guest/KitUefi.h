// The boot services, protocols and GUIDs that the guest kit uses beyond what the
// driver needs. The service tables of include/UefiServices.h keep these members
// as untyped slots; the kit calls them through the typed forms below, so every
// offset still comes from that one table.
#ifndef KIT_UEFI_H_
#define KIT_UEFI_H_

#include "include/UefiServices.h"

// Gives call signatures to boot services that EFI_BOOT_SERVICES holds as plain void pointers. A
// caller casts the slot to the matching type, as KitInstallPcdLayer does, so the compiler cannot
// notice a wrong signature here. The loaded-image and file-system interfaces are found by GUID;
// OpenVolume yields the root from which files are opened, read and closed.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

// BufferSize counts bytes, not handles. KitInstallPcdLayer passes 8, room for one handle; more
// matches than fit give EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *KIT_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, void *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *KIT_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, void **Interface);
typedef EFI_STATUS(EFIAPI *KIT_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             void *OldInterface, void *NewInterface);
typedef EFI_STATUS(EFIAPI *KIT_LOAD_IMAGE)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, void *DevicePath,
                                           void *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *KIT_START_IMAGE)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
// Timeout is in seconds, and zero turns the watchdog off.
typedef EFI_STATUS(EFIAPI *KIT_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  void *FilePath;
  void *Reserved;
  UINT32 LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void *Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
// The two UINT32 members before ImageBase are each followed by four bytes of padding, so the eight
// members ahead of it take 8 * 8 = 0x40 bytes.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "ImageBase");

typedef struct _EFI_FILE_PROTOCOL EFI_FILE_PROTOCOL;
struct _EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  // Untyped, but it must stay: it keeps Read at offset 0x20.
  void *Delete;
  // BufferSize holds the capacity on entry and the bytes read on return; zero means end of file.
  // The firmware's interface continues past this member, so use the struct only through pointers
  // the firmware hands out.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
};
#define EFI_FILE_MODE_READ 0x0000000000000001ULL

typedef struct _EFI_SIMPLE_FILE_SYSTEM_PROTOCOL EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct _EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

inline constexpr EFI_GUID gKitLoadedImageProtocolGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gKitSimpleFileSystemProtocolGuid = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#endif  // KIT_UEFI_H_
