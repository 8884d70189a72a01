// The platform's protocols and event groups that the watch module follows, by
// the GUIDs firmware gives them, and the device path node of a firmware file.
#ifndef KIT_VOLUME_GUIDS_H_
#define KIT_VOLUME_GUIDS_H_

#include "include/UefiBaseTypes.h"

inline constexpr EFI_GUID gKitVariableArchProtocolGuid = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID gKitVariableWriteArchProtocolGuid = {0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
inline constexpr EFI_GUID gKitResetArchProtocolGuid = {0x27CFAC88, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gKitEndOfDxeEventGroupGuid = {0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};

// Device path nodes: a header of type, subtype and 16-bit length. A firmware
// file's node (media, subtype 6) holds the file's GUID; type 0x7F ends a path.
struct KIT_DEVICE_PATH_NODE {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
inline constexpr UINT8 kKitMediaDevicePath = 0x04;
inline constexpr UINT8 kKitFirmwareFileNode = 0x06;
inline constexpr UINT8 kKitEndOfPath = 0x7F;

#endif  // KIT_VOLUME_GUIDS_H_
