// A recording CONFIG_TOKEN_PROTOCOL: every call with its arguments, in order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "setup_mirror/ConfigTokenProtocol.h"

namespace mirror_test {

struct TokenCall {
  std::string Op;  // the operation's name
  UINT8 Scope = 0;
  UINT32 Token = 0;
  UINT32 Value = 0;
  bool operator==(const TokenCall &) const = default;
};

class FakeTokenService {
 public:
  FakeTokenService();

  // The interface handed to the driver; its address is the service's identity.
  CONFIG_TOKEN_PROTOCOL Protocol{};

  EFI_STATUS OpenStatus = EFI_SUCCESS;
  EFI_STATUS SetterStatus = EFI_SUCCESS;  // returned by every setter
  std::vector<TokenCall> Calls;
  bool ForeignThis = false;
  bool ReplaceSettersOnBegin = false;  // BeginTokenWrites swaps the setter slots for others  // set when an entry got an interface pointer other than Protocol

  // Only the setter calls, in order.
  std::vector<TokenCall> Writes() const;

  static FakeTokenService &From(CONFIG_TOKEN_PROTOCOL *This);
};

}  // namespace mirror_test
