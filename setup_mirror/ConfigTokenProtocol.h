// CONFIG_TOKEN_PROTOCOL: the configuration-token service another module
// publishes. A table of 8-byte entry points, slot n at byte 8 * n, each taking
// the interface first. The driver calls eight slots; the others keep the layout.
#ifndef CONFIG_TOKEN_PROTOCOL_H_
#define CONFIG_TOKEN_PROTOCOL_H_

#include "include/UefiServices.h"

// Lays out the function table through which the driver calls a service that lives in another
// module. Only the position of a pointer connects a call to its routine, so the slots in use have
// typed signatures, the rest are fillers, and the assertions below pin the result. A caller passes
// the interface pointer back as the first argument of each call.
typedef struct _CONFIG_TOKEN_PROTOCOL CONFIG_TOKEN_PROTOCOL;

// EFIAPI fixes the calling convention, which caller and service must share because they are
// separate modules.
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_OPEN_SERVICE)(CONFIG_TOKEN_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_CLOSE_SERVICE)(CONFIG_TOKEN_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_BEGIN_WRITES)(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope);
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_FINISH_WRITES)(CONFIG_TOKEN_PROTOCOL *This);
// Serves both slot 15 and slot 17, so the compiler cannot tell a call to one from a call to the
// other.
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_SET_BYTE)(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId,
                                                   UINT8 Value);
// A wider argument is narrowed to 16 bits at the call: 0x12345 would arrive as 0x2345.
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_SET_WORD)(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId,
                                                   UINT16 Value);
typedef EFI_STATUS(EFIAPI *CONFIG_TOKEN_SET_DWORD)(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId,
                                                    UINT32 Value);

// Dropping or reordering a member redirects calls without a type error: without Slot14,
// SetTokenByteA would move to byte 112 and reach slot 14's routine.
struct _CONFIG_TOKEN_PROTOCOL {
  EFI_UNUSED_SERVICE Slot0;
  CONFIG_TOKEN_FINISH_WRITES FinishTokenWrites;  // 1
  EFI_UNUSED_SERVICE Slot2;
  EFI_UNUSED_SERVICE Slot3;
  EFI_UNUSED_SERVICE Slot4;
  EFI_UNUSED_SERVICE Slot5;
  EFI_UNUSED_SERVICE Slot6;
  EFI_UNUSED_SERVICE Slot7;
  EFI_UNUSED_SERVICE Slot8;
  EFI_UNUSED_SERVICE Slot9;
  EFI_UNUSED_SERVICE Slot10;
  EFI_UNUSED_SERVICE Slot11;
  CONFIG_TOKEN_OPEN_SERVICE OpenTokenService;    // 12
  CONFIG_TOKEN_CLOSE_SERVICE CloseTokenService;  // 13
  EFI_UNUSED_SERVICE Slot14;
  CONFIG_TOKEN_SET_BYTE SetTokenByteA;           // 15
  EFI_UNUSED_SERVICE Slot16;
  CONFIG_TOKEN_SET_BYTE SetTokenByteB;           // 17
  EFI_UNUSED_SERVICE Slot18;
  CONFIG_TOKEN_SET_WORD SetTokenWord;            // 19
  EFI_UNUSED_SERVICE Slot20;
  CONFIG_TOKEN_SET_DWORD SetTokenDword;          // 21
  EFI_UNUSED_SERVICE Slot22;
  EFI_UNUSED_SERVICE Slot23;
  CONFIG_TOKEN_BEGIN_WRITES BeginTokenWrites;    // 24
};

// These offsets assume 8-byte pointers; with 4-byte pointers slot 12 would land at 48 instead of
// 96 and the build would stop.
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, FinishTokenWrites) == 8, "FinishTokenWrites is slot 1");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, OpenTokenService) == 96, "OpenTokenService is slot 12");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, CloseTokenService) == 104, "CloseTokenService is slot 13");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, SetTokenByteA) == 120, "SetTokenByteA is slot 15");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, SetTokenByteB) == 136, "SetTokenByteB is slot 17");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, SetTokenWord) == 152, "SetTokenWord is slot 19");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, SetTokenDword) == 168, "SetTokenDword is slot 21");
static_assert(offsetof(CONFIG_TOKEN_PROTOCOL, BeginTokenWrites) == 192, "BeginTokenWrites is slot 24");
// The size, 200 bytes, covers the slots declared here, ending with the last one the driver calls.
static_assert(sizeof(CONFIG_TOKEN_PROTOCOL) == 25 * 8, "slots 0 to 24");

// Every write of the mirror goes to this scope.
inline constexpr UINT8 CONFIG_TOKEN_MIRROR_SCOPE = 3;

#endif  // CONFIG_TOKEN_PROTOCOL_H_
