// Prints the configuration-token service calls that the driver's host image
// makes for one stored mirror record, in the "@kit token" form of the guest
// kit (without the prefix). The firmware harness compares them with the calls
// the PE image made inside OVMF for the same record.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/core.h>

#include "setup_mirror/ConfigTokenProtocol.h"
#include "sim/image/DriverImage.h"
#include "setup_mirror/SetupMirror.h"

namespace {

EFI_STATUS EFIAPI OpenTokenService(CONFIG_TOKEN_PROTOCOL *) {
  fmt::print("op=open\n");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseTokenService(CONFIG_TOKEN_PROTOCOL *) {
  fmt::print("op=close\n");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BeginTokenWrites(CONFIG_TOKEN_PROTOCOL *, UINT8 Scope) {
  fmt::print("op=begin scope=0x{:X}\n", Scope);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FinishTokenWrites(CONFIG_TOKEN_PROTOCOL *) {
  fmt::print("op=finish\n");
  return EFI_SUCCESS;
}
void PrintSet(const char *Setter, UINT8 Scope, UINT32 TokenId, UINT32 Value) {
  // The kit prints hexadecimal digits in capitals after a small "0x".
  fmt::print("op=set setter={} scope=0x{:X} id=0x{:X} value=0x{:X}\n", Setter, Scope, TokenId, Value);
}
EFI_STATUS EFIAPI SetTokenByteA(CONFIG_TOKEN_PROTOCOL *, UINT8 Scope, UINT32 TokenId, UINT8 Value) {
  PrintSet("SetTokenByteA", Scope, TokenId, Value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTokenByteB(CONFIG_TOKEN_PROTOCOL *, UINT8 Scope, UINT32 TokenId, UINT8 Value) {
  PrintSet("SetTokenByteB", Scope, TokenId, Value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTokenWord(CONFIG_TOKEN_PROTOCOL *, UINT8 Scope, UINT32 TokenId, UINT16 Value) {
  PrintSet("SetTokenWord", Scope, TokenId, Value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTokenDword(CONFIG_TOKEN_PROTOCOL *, UINT8 Scope, UINT32 TokenId, UINT32 Value) {
  PrintSet("SetTokenDword", Scope, TokenId, Value);
  return EFI_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s KivSetupSSP.bin\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<UINT8> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.eof() && file.fail()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (bytes.size() != sizeof(SETUP_SSP_RECORD)) {
    std::fprintf(stderr, "%s holds %zu bytes, a mirror record %zu\n", argv[1], bytes.size(),
                 sizeof(SETUP_SSP_RECORD));
    return 1;
  }
  SETUP_SSP_RECORD record;
  std::copy(bytes.begin(), bytes.end(), record.Bytes);

  CONFIG_TOKEN_PROTOCOL service = {};
  service.OpenTokenService = OpenTokenService;
  service.CloseTokenService = CloseTokenService;
  service.BeginTokenWrites = BeginTokenWrites;
  service.FinishTokenWrites = FinishTokenWrites;
  service.SetTokenByteA = SetTokenByteA;
  service.SetTokenByteB = SetTokenByteB;
  service.SetTokenWord = SetTokenWord;
  service.SetTokenDword = SetTokenDword;

  dxesim::DriverImage image;
  auto push = image.Function<decltype(&PushMirrorTokens)>("PushMirrorTokens");
  EFI_STATUS status = push(&record, &service);
  std::fflush(stdout);
  return EFI_ERROR(status) ? 1 : 0;
}
