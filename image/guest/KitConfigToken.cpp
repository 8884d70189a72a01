// The configuration-token service. It stores nothing: every call becomes one
// "@kit token" line, which is what the harness compares with the token map.
// The slots the driver must not call answer EFI_UNSUPPORTED and say so.
#include "setup_mirror/ConfigTokenProtocol.h"
#include "sim/trace/PlatformGuids.h"
#include "KitContext.h"
#include "KitLog.h"

namespace {

// Static storage, because the firmware keeps the pointer given to InstallProtocolInterface. Its
// slots are null until KitInstallConfigTokenService fills them.
CONFIG_TOKEN_PROTOCOL mKitConfigToken;

// Leaves the line open, so that callers can append fields; each must finish with KitLogEnd.
void LogOperation(const char *Operation) {
  KitLogBegin("token");
  KitLogText(" op=");
  KitLogText(Operation);
}

// Shared by the four setters. Value is widened to 32 bits, so only the setter name tells the width
// of the write: SetTokenByteA with scope 1, token 0x10 and value 5 logs "op=set
// setter=SetTokenByteA scope=0x1 id=0x10 value=0x5".
void LogSet(const char *Setter, UINT8 Scope, UINT32 TokenId, UINT32 Value) {
  LogOperation("set");
  KitLogText(" setter=");
  KitLogText(Setter);
  KitLogHex("scope", Scope);
  KitLogHex("id", TokenId);
  KitLogHex("value", Value);
  KitLogEnd();
}

EFI_STATUS EFIAPI OpenTokenService(CONFIG_TOKEN_PROTOCOL *This) {
  LogOperation("open");
  KitLogEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseTokenService(CONFIG_TOKEN_PROTOCOL *This) {
  LogOperation("close");
  KitLogEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BeginTokenWrites(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope) {
  LogOperation("begin");
  KitLogHex("scope", Scope);
  KitLogEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FinishTokenWrites(CONFIG_TOKEN_PROTOCOL *This) {
  LogOperation("finish");
  KitLogEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTokenByteA(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId, UINT8 Value) {
  LogSet("SetTokenByteA", Scope, TokenId, Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTokenByteB(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId, UINT8 Value) {
  LogSet("SetTokenByteB", Scope, TokenId, Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTokenWord(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId, UINT16 Value) {
  LogSet("SetTokenWord", Scope, TokenId, Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTokenDword(CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 TokenId, UINT32 Value) {
  LogSet("SetTokenDword", Scope, TokenId, Value);
  return EFI_SUCCESS;
}

// One function per unused slot, so the line names the slot that was called.
template <UINTN Slot>
EFI_STATUS EFIAPI UnusedSlot(CONFIG_TOKEN_PROTOCOL *This) {
  LogOperation("unused-slot");
  KitLogHex("slot", Slot);
  KitLogEnd();
  return EFI_UNSUPPORTED;
}

// The fold expression expands to one assignment per listed index, each storing its own
// instantiation of UnusedSlot.
template <UINTN... Slots>
void FillUnusedSlots(void **Table) {
  ((Table[Slots] = (void *)&UnusedSlot<Slots>), ...);
}

}  // namespace

extern "C" EFI_STATUS KitInstallConfigTokenService(void) {
  // Treats the protocol as an array of pointers, which holds only while each slot is one pointer
  // wide.
  void **Table = (void **)&mKitConfigToken;
  // Indices 1, 12, 13, 15, 17, 19 and 21 are skipped. A skipped slot that gets no named assignment
  // below would stay null, and calling it would jump to address zero instead of logging.
  FillUnusedSlots<0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 16, 18, 20, 22, 23>(Table);
  mKitConfigToken.FinishTokenWrites = FinishTokenWrites;
  mKitConfigToken.OpenTokenService = OpenTokenService;
  mKitConfigToken.CloseTokenService = CloseTokenService;
  mKitConfigToken.SetTokenByteA = SetTokenByteA;
  mKitConfigToken.SetTokenByteB = SetTokenByteB;
  mKitConfigToken.SetTokenWord = SetTokenWord;
  mKitConfigToken.SetTokenDword = SetTokenDword;
  mKitConfigToken.BeginTokenWrites = BeginTokenWrites;

  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = mKitBootServices->InstallProtocolInterface(&Handle, dxesim::MutableGuid(dxesim::kConfigTokenProtocolGuid),
                                                                 EFI_NATIVE_INTERFACE, &mKitConfigToken);
  // KitLoaderMain ignores the returned status, so this line is where a failed install shows.
  KitSayHex("token installed", "status", Status);
  return Status;
}
