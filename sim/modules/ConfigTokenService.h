// The configuration-token service of another module: CONFIG_TOKEN_PROTOCOL
// as a platform publishes it. Every call into it goes to the trace as kind
// "token" (slot, op, and scope, token, value where the operation has them,
// then the status it returned). Values written between BeginTokenWrites and
// FinishTokenWrites are committed to the store's token section by
// FinishTokenWrites, as a platform's token store keeps them across a reset.
//
// The service is strict about its order: writes before BeginTokenWrites (or
// before a successful OpenTokenService, or after CloseTokenService) are
// refused with EFI_NOT_READY and store nothing, so a caller that gets the
// order wrong shows in the trace.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"
#include "sim/platform/Installer.h"
#include "sim/trace/Trace.h"

// The interface's type as callers name it; the model never defines it, it
// only hands out its own table under that name.
struct _CONFIG_TOKEN_PROTOCOL;

namespace dxesim {

// The service's interface as its vendor lays it out: 25 eight-byte entry
// points, slot n at byte offset 8 * n, each taking the interface first. Eight
// slots are in use; every other slot records its number and fails.
inline constexpr unsigned kConfigTokenSlots = 25;
enum ConfigTokenSlot : unsigned {
  kFinishTokenWritesSlot = 1,
  kOpenTokenServiceSlot = 12,
  kCloseTokenServiceSlot = 13,
  kSetTokenByteASlot = 15,
  kSetTokenByteBSlot = 17,
  kSetTokenWordSlot = 19,
  kSetTokenDwordSlot = 21,
  kBeginTokenWritesSlot = 24,
};
struct ConfigTokenInterface {
  void *Slot[kConfigTokenSlots];
};
static_assert(sizeof(ConfigTokenInterface) == 8 * kConfigTokenSlots, "eight bytes per slot");

struct ConfigTokenServiceConfig {
  bool present = true;
  EFI_STATUS openStatus = EFI_SUCCESS;
  EFI_STATUS setterStatus = EFI_SUCCESS;  // every setter, unless tokenStatus names the token
  std::map<uint32_t, EFI_STATUS> tokenStatus;
};

// Scenario section "token_service" (absent: present, answering success):
//   {"present": bool, "open_status": "0x...", "setter_status": "0x...",
//    "token_status": {"0x9DA294C2": "0x8000000000000007", ...}}
// An unknown key or a malformed value throws ScenarioError naming it.
ConfigTokenServiceConfig ConfigTokenServiceFromJson(const nlohmann::json &section, const std::string &path);

// The registry row of "token_service": before the driver's entry point, a
// present service is installed under the CONFIG_TOKEN_PROTOCOL GUID, on the
// boot's store. The scenario can reach the service through the module
// "config_token_service" (ConfigTokenServiceModule::Service).
Installer ParseTokenService(const nlohmann::json *section, const std::string &path);

class ConfigTokenService {
 public:
  // store may be null (nothing is committed); trace must outlive the service.
  ConfigTokenService(ConfigTokenServiceConfig config, Trace &trace, VariableStore *store);
  ConfigTokenService(const ConfigTokenService &) = delete;
  ConfigTokenService &operator=(const ConfigTokenService &) = delete;

  const ConfigTokenServiceConfig &Config() const { return config_; }
  // The interface to install under the CONFIG_TOKEN_PROTOCOL GUID.
  void *Interface() { return &holder_.protocol; }

  // Setter calls accepted since the service was last opened (refused ones not counted).
  size_t WritesAccepted() const { return accepted_; }
  // Values committed by FinishTokenWrites in this boot, in order.
  const std::vector<StoredToken> &Committed() const { return committed_; }

  // Entry points (called through the interface's trampolines).
  EFI_STATUS Open();
  EFI_STATUS Close();
  EFI_STATUS Begin(uint8_t scope);
  EFI_STATUS Finish();
  EFI_STATUS Set(unsigned slot, const char *op, uint8_t scope, uint32_t token, uint32_t value, uint8_t width);
  EFI_STATUS Unused(unsigned slot);

 private:
  struct Holder {
    ConfigTokenInterface protocol;  // first: the interface pointer is the holder's address
    ConfigTokenService *owner;
    Holder *self;  // what tells the interface from a stray pointer
  };
  enum class State { Closed, Open, Writing };

  // op: a literal, which the trace keeps by pointer.
  RecordBuilder Record(unsigned slot, const char *op);

  ConfigTokenServiceConfig config_;
  Trace &trace_;
  VariableStore *store_;
  Holder holder_{};
  State state_ = State::Closed;
  std::vector<StoredToken> pending_;
  std::vector<StoredToken> committed_;
  size_t accepted_ = 0;
  size_t refused_ = 0;

  friend ConfigTokenService *ServiceOf(_CONFIG_TOKEN_PROTOCOL *This, const char *member, void *returnAddress);
};

}  // namespace dxesim
