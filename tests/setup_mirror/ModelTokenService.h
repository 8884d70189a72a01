// The platform model's configuration-token service (sim/modules) as the
// mirror's unit tests hand it to the driver: the driver calls an interface of
// the service's layout whose entries check the interface pointer and log each
// call (as the model's own record of it), then the model answers. What the
// service does (its order, refusals and commits) is the model's alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "setup_mirror/ConfigTokenProtocol.h"
#include "sim/firmware/VariableStore.h"
#include "sim/modules/ConfigTokenService.h"
#include "sim/trace/Trace.h"

namespace mirror_test {

struct TokenCall {
  std::string Op;  // the operation's name, as the model records it
  UINT8 Scope = 0;
  UINT32 Token = 0;
  UINT32 Value = 0;
  bool operator==(const TokenCall &) const = default;
};

class ModelTokenService {
 public:
  ModelTokenService();
  ModelTokenService(const ModelTokenService &) = delete;
  ModelTokenService &operator=(const ModelTokenService &) = delete;

  // The interface handed to the driver; its address is the service's identity.
  CONFIG_TOKEN_PROTOCOL Protocol{};

  // How the model's service answers (fixed at the first call).
  EFI_STATUS OpenStatus = EFI_SUCCESS;
  EFI_STATUS SetterStatus = EFI_SUCCESS;  // returned by every setter
  // BeginTokenWrites swaps the setter entries for others, which log "StaleSetter".
  bool ReplaceSettersOnBegin = false;

  std::vector<TokenCall> Calls;
  bool ForeignThis = false;  // set when an entry got an interface pointer other than Protocol

  // Only the setter calls, in order.
  std::vector<TokenCall> Writes() const;

  // Used by the entries.
  static ModelTokenService &From(void *This);
  void **ModelSlots();
  void NoteLastCall();

 private:
  dxesim::Trace trace_;
  dxesim::VariableStore store_;
  std::unique_ptr<dxesim::ConfigTokenService> model_;
};

}  // namespace mirror_test
