/*
 * Fills a token service interface with entries that log their calls and return statuses, some of
 * which a test can choose. The constructor writes function pointers into numbered slots and makes
 * itself the current service. The working entries resolve their interface pointer through From and
 * append to Calls through Record; no token is stored elsewhere, so Writes picks the setter calls
 * out of that log.
 */
#include "FakeTokenService.h"

namespace mirror_test {
namespace {

// The entries get only an interface pointer, so they find the object here. It is the one
// constructed last, and it must outlive the calls.
FakeTokenService *gLast;

// The slots of the service's interface as its documentation numbers them:
// slot n at byte offset 8 * n. The driver's own layout is not used here.
constexpr size_t kFinishTokenWritesSlot = 1;
constexpr size_t kOpenTokenServiceSlot = 12;
constexpr size_t kCloseTokenServiceSlot = 13;
constexpr size_t kSetTokenByteASlot = 15;
constexpr size_t kSetTokenByteBSlot = 17;
constexpr size_t kSetTokenWordSlot = 19;
constexpr size_t kSetTokenDwordSlot = 21;
constexpr size_t kBeginTokenWritesSlot = 24;
constexpr size_t kSlots = 25;
// 25 slots of 8 bytes are 200, so the highest index, 24, still lies inside Protocol.
static_assert(sizeof(CONFIG_TOKEN_PROTOCOL) == 8 * kSlots, "the fake's storage holds the 25 slots");

EFI_STATUS Record(CONFIG_TOKEN_PROTOCOL *This, TokenCall call, EFI_STATUS status) {
  FakeTokenService &fake = FakeTokenService::From(This);
  fake.Calls.push_back(call);
  return status;
}

EFI_STATUS EFIAPI Open(CONFIG_TOKEN_PROTOCOL *This) {
  return Record(This, {"OpenTokenService"}, FakeTokenService::From(This).OpenStatus);
}
EFI_STATUS EFIAPI Close(CONFIG_TOKEN_PROTOCOL *This) { return Record(This, {"CloseTokenService"}, EFI_SUCCESS); }
// The value is as wide as the widest setter's, so one function can stand in all four slots. Its
// logged name lacks the SetToken prefix, which keeps it out of Writes.
EFI_STATUS EFIAPI Stale(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope, UINT32 token, UINT32 value) {
  return Record(This, {"StaleSetter", scope, token, value}, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Begin(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope) {
  FakeTokenService &fake = FakeTokenService::From(This);
  if (fake.ReplaceSettersOnBegin) {
    // A caller that reads the entries again after this point calls Stale.
    void **slots = reinterpret_cast<void **>(&fake.Protocol);
    for (size_t slot : {kSetTokenByteASlot, kSetTokenByteBSlot, kSetTokenWordSlot, kSetTokenDwordSlot}) {
      slots[slot] = reinterpret_cast<void *>(&Stale);
    }
  }
  return Record(This, {"BeginTokenWrites", scope}, EFI_SUCCESS);
}
EFI_STATUS EFIAPI Finish(CONFIG_TOKEN_PROTOCOL *This) { return Record(This, {"FinishTokenWrites"}, EFI_SUCCESS); }
EFI_STATUS EFIAPI ByteA(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope, UINT32 token, UINT8 value) {
  return Record(This, {"SetTokenByteA", scope, token, value}, FakeTokenService::From(This).SetterStatus);
}
EFI_STATUS EFIAPI ByteB(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope, UINT32 token, UINT8 value) {
  return Record(This, {"SetTokenByteB", scope, token, value}, FakeTokenService::From(This).SetterStatus);
}
EFI_STATUS EFIAPI Word(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope, UINT32 token, UINT16 value) {
  return Record(This, {"SetTokenWord", scope, token, value}, FakeTokenService::From(This).SetterStatus);
}
EFI_STATUS EFIAPI Dword(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope, UINT32 token, UINT32 value) {
  return Record(This, {"SetTokenDword", scope, token, value}, FakeTokenService::From(This).SetterStatus);
}

// Any slot the driver must not call.
EFI_STATUS EFIAPI Unused() { return EFI_UNSUPPORTED; }

}  // namespace

FakeTokenService::FakeTokenService() {
  void **slots = reinterpret_cast<void **>(&Protocol);
  // Every slot gets a callable default first; the assignments below then replace the supported
  // ones, so the order matters.
  for (size_t i = 0; i < kSlots; i++) {
    slots[i] = reinterpret_cast<void *>(&Unused);
  }
  slots[kOpenTokenServiceSlot] = reinterpret_cast<void *>(&Open);
  slots[kCloseTokenServiceSlot] = reinterpret_cast<void *>(&Close);
  slots[kBeginTokenWritesSlot] = reinterpret_cast<void *>(&Begin);
  slots[kFinishTokenWritesSlot] = reinterpret_cast<void *>(&Finish);
  slots[kSetTokenByteASlot] = reinterpret_cast<void *>(&ByteA);
  slots[kSetTokenByteBSlot] = reinterpret_cast<void *>(&ByteB);
  slots[kSetTokenWordSlot] = reinterpret_cast<void *>(&Word);
  slots[kSetTokenDwordSlot] = reinterpret_cast<void *>(&Dword);
  gLast = this;
}

// One service lives at a time; an entry called with another interface pointer is a fault.
FakeTokenService &FakeTokenService::From(CONFIG_TOKEN_PROTOCOL *This) {
  // A foreign pointer is only flagged, and the call still goes to the current service, so the log
  // stays complete.
  if (This != &gLast->Protocol) {
    gLast->ForeignThis = true;
  }
  return *gLast;
}

std::vector<TokenCall> FakeTokenService::Writes() const {
  std::vector<TokenCall> writes;
  for (const TokenCall &call : Calls) {
    // Searching backwards from position 0 can match only at the start: SetTokenWord passes,
    // StaleSetter and BeginTokenWrites do not.
    if (call.Op.rfind("SetToken", 0) == 0) {
      writes.push_back(call);
    }
  }
  return writes;
}

}  // namespace mirror_test
