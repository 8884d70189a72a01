#include "FakeTokenService.h"

namespace mirror_test {
namespace {

FakeTokenService *gLast;

EFI_STATUS Record(CONFIG_TOKEN_PROTOCOL *This, TokenCall call, EFI_STATUS status) {
  FakeTokenService &fake = FakeTokenService::From(This);
  fake.Calls.push_back(call);
  return status;
}

EFI_STATUS EFIAPI Open(CONFIG_TOKEN_PROTOCOL *This) {
  return Record(This, {"OpenTokenService"}, FakeTokenService::From(This).OpenStatus);
}
EFI_STATUS EFIAPI Close(CONFIG_TOKEN_PROTOCOL *This) { return Record(This, {"CloseTokenService"}, EFI_SUCCESS); }
EFI_STATUS EFIAPI Stale(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope, UINT32 token, UINT32 value) {
  return Record(This, {"StaleSetter", scope, token, value}, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Begin(CONFIG_TOKEN_PROTOCOL *This, UINT8 scope) {
  FakeTokenService &fake = FakeTokenService::From(This);
  if (fake.ReplaceSettersOnBegin) {
    // A caller that reads the entries again after this point calls Stale.
    fake.Protocol.SetTokenByteA = reinterpret_cast<CONFIG_TOKEN_SET_BYTE>(&Stale);
    fake.Protocol.SetTokenByteB = reinterpret_cast<CONFIG_TOKEN_SET_BYTE>(&Stale);
    fake.Protocol.SetTokenWord = reinterpret_cast<CONFIG_TOKEN_SET_WORD>(&Stale);
    fake.Protocol.SetTokenDword = &Stale;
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
  for (size_t i = 0; i < sizeof Protocol / sizeof(void *); i++) {
    slots[i] = reinterpret_cast<void *>(&Unused);
  }
  Protocol.OpenTokenService = Open;
  Protocol.CloseTokenService = Close;
  Protocol.BeginTokenWrites = Begin;
  Protocol.FinishTokenWrites = Finish;
  Protocol.SetTokenByteA = ByteA;
  Protocol.SetTokenByteB = ByteB;
  Protocol.SetTokenWord = Word;
  Protocol.SetTokenDword = Dword;
  gLast = this;
}

// One service lives at a time; an entry called with another interface pointer is a fault.
FakeTokenService &FakeTokenService::From(CONFIG_TOKEN_PROTOCOL *This) {
  if (This != &gLast->Protocol) {
    gLast->ForeignThis = true;
  }
  return *gLast;
}

std::vector<TokenCall> FakeTokenService::Writes() const {
  std::vector<TokenCall> writes;
  for (const TokenCall &call : Calls) {
    if (call.Op.rfind("SetToken", 0) == 0) {
      writes.push_back(call);
    }
  }
  return writes;
}

}  // namespace mirror_test
