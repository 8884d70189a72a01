#include "sim/modules/ConfigTokenService.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "sim/platform/ModelEntry.h"
#include "sim/platform/PassedPointers.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/Numbers.h"
#include "sim/trace/Text.h"

namespace dxesim {

// The service behind `This`, or null when `This` is no interface of a live
// service: the holder is read only once it is known to be readable, and it
// names itself, so a readable stray pointer is told from the interface too.
ConfigTokenService *ServiceOf(_CONFIG_TOKEN_PROTOCOL *This, const char *member, void *returnAddress) {
  using Holder = ConfigTokenService::Holder;
  const PointerProblem problem = This == nullptr ? PointerProblem::Unmapped : CheckReadable(This, sizeof(Holder));
  if (problem == PointerProblem::None && reinterpret_cast<Holder *>(This)->self == reinterpret_cast<Holder *>(This)) {
    return reinterpret_cast<Holder *>(This)->owner;
  }
  if (Platform *platform = Platform::Current()) {
    const auto site = reinterpret_cast<uintptr_t>(returnAddress);
    if (problem != PointerProblem::None) {
      PassedPointerIs(*platform, member, site, "a This pointer", This, problem);
    } else {
      PassedPointerIs(*platform, member, site, "a This pointer", This, "is not the service's interface");
    }
  }
  return nullptr;
}

namespace {

#define TOKEN_SERVICE(member) ServiceOf(This, member, __builtin_return_address(0))

EFI_STATUS MODEL_ENTRY OpenEntry(_CONFIG_TOKEN_PROTOCOL *This) {
  ConfigTokenService *service = TOKEN_SERVICE("OpenTokenService");
  return service == nullptr ? EFI_INVALID_PARAMETER : service->Open();
}
EFI_STATUS MODEL_ENTRY CloseEntry(_CONFIG_TOKEN_PROTOCOL *This) {
  ConfigTokenService *service = TOKEN_SERVICE("CloseTokenService");
  return service == nullptr ? EFI_INVALID_PARAMETER : service->Close();
}
EFI_STATUS MODEL_ENTRY BeginEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope) {
  ConfigTokenService *service = TOKEN_SERVICE("BeginTokenWrites");
  return service == nullptr ? EFI_INVALID_PARAMETER : service->Begin(Scope);
}
EFI_STATUS MODEL_ENTRY FinishEntry(_CONFIG_TOKEN_PROTOCOL *This) {
  ConfigTokenService *service = TOKEN_SERVICE("FinishTokenWrites");
  return service == nullptr ? EFI_INVALID_PARAMETER : service->Finish();
}
EFI_STATUS MODEL_ENTRY ByteAEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT8 Value) {
  ConfigTokenService *service = TOKEN_SERVICE("SetTokenByteA");
  return service == nullptr ? EFI_INVALID_PARAMETER
                            : service->Set(kSetTokenByteASlot, "SetTokenByteA", Scope, Token, Value, 8);
}
EFI_STATUS MODEL_ENTRY ByteBEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT8 Value) {
  ConfigTokenService *service = TOKEN_SERVICE("SetTokenByteB");
  return service == nullptr ? EFI_INVALID_PARAMETER
                            : service->Set(kSetTokenByteBSlot, "SetTokenByteB", Scope, Token, Value, 8);
}
EFI_STATUS MODEL_ENTRY WordEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT16 Value) {
  ConfigTokenService *service = TOKEN_SERVICE("SetTokenWord");
  return service == nullptr ? EFI_INVALID_PARAMETER
                            : service->Set(kSetTokenWordSlot, "SetTokenWord", Scope, Token, Value, 16);
}
EFI_STATUS MODEL_ENTRY DwordEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT32 Value) {
  ConfigTokenService *service = TOKEN_SERVICE("SetTokenDword");
  return service == nullptr ? EFI_INVALID_PARAMETER
                            : service->Set(kSetTokenDwordSlot, "SetTokenDword", Scope, Token, Value, 32);
}

// The slots the driver has no business calling: each records its number.
template <unsigned Slot>
EFI_STATUS MODEL_ENTRY UnusedEntry(_CONFIG_TOKEN_PROTOCOL *This) {
  ConfigTokenService *service = TOKEN_SERVICE("an unused member");
  return service == nullptr ? EFI_INVALID_PARAMETER : service->Unused(Slot);
}

// Each slot number instantiates its own function, because the call itself does not say which slot
// was used. The fold expression stores one such address per slot.
template <unsigned... Slots>
void FillUnused(void **slots, std::integer_sequence<unsigned, Slots...>) {
  ((slots[Slots] = reinterpret_cast<void *>(&UnusedEntry<Slots>)), ...);
}

}  // namespace

ConfigTokenServiceConfig ConfigTokenServiceFromJson(const nlohmann::json &section, const std::string &path) {
  SectionReader reader(section, path);
  ConfigTokenServiceConfig config;
  config.present = reader.Bool("present", config.present);
  config.openStatus = reader.Number("open_status", config.openStatus);
  config.setterStatus = reader.Number("setter_status", config.setterStatus);
  if (const nlohmann::json *statuses = reader.Get("token_status")) {
    const std::string where = reader.PathOf("token_status");
    if (!statuses->is_object()) {
      ThrowExpected(where, "an object of \"0x<token>\": \"0x<status>\"", *statuses);
    }
    for (const auto &[token, status] : statuses->items()) {
      const NumberReading id = ReadNumberText(token, 0, 0xFFFFFFFF);
      // The range limit on the key makes the narrowing cast below lossless, and a bad key is
      // reported with its full path.
      if (!id.Ok()) throw ScenarioError("key '" + where + "." + token + "': the token " + id.problem);
      config.tokenStatus[static_cast<uint32_t>(id.value)] = ReadNumber(status, where + "." + token);
    }
  }
  reader.Finish();
  return config;
}

ConfigTokenService::ConfigTokenService(ConfigTokenServiceConfig config, Trace &trace, VariableStore *store)
    : config_(std::move(config)), trace_(trace), store_(store) {
  holder_.owner = this;
  holder_.self = &holder_;
  FillUnused(holder_.protocol.Slot, std::make_integer_sequence<unsigned, kConfigTokenSlots>());
  void **slot = holder_.protocol.Slot;
  slot[kFinishTokenWritesSlot] = reinterpret_cast<void *>(&FinishEntry);
  slot[kOpenTokenServiceSlot] = reinterpret_cast<void *>(&OpenEntry);
  slot[kCloseTokenServiceSlot] = reinterpret_cast<void *>(&CloseEntry);
  slot[kSetTokenByteASlot] = reinterpret_cast<void *>(&ByteAEntry);
  slot[kSetTokenByteBSlot] = reinterpret_cast<void *>(&ByteBEntry);
  slot[kSetTokenWordSlot] = reinterpret_cast<void *>(&WordEntry);
  slot[kSetTokenDwordSlot] = reinterpret_cast<void *>(&DwordEntry);
  slot[kBeginTokenWritesSlot] = reinterpret_cast<void *>(&BeginEntry);
}

RecordBuilder ConfigTokenService::Record(unsigned slot, const char *op) {
  RecordBuilder record = trace_.Add("token");
  record.Uint("slot", slot).Name("op", op);
  return record;
}

EFI_STATUS ConfigTokenService::Open() {
  EFI_STATUS status = config_.openStatus;
  // A configured error leaves the state, counts and pending writes as they were. Success starts
  // afresh even if a session was already open, dropping its pending writes.
  if (!EFI_ERROR(status)) {
    state_ = State::Open;
    accepted_ = 0;
    refused_ = 0;
    pending_.clear();
  }
  Record(kOpenTokenServiceSlot, "OpenTokenService").Hex("status", status);
  return status;
}

EFI_STATUS ConfigTokenService::Close() {
  // The status is taken before the state changes; otherwise each Close would report EFI_NOT_READY.
  EFI_STATUS status = state_ == State::Closed ? EFI_NOT_READY : EFI_SUCCESS;
  // Writes never finished are dropped, as an aborted transaction.
  pending_.clear();
  state_ = State::Closed;
  Record(kCloseTokenServiceSlot, "CloseTokenService").Hex("status", status);
  return status;
}

EFI_STATUS ConfigTokenService::Begin(uint8_t scope) {
  EFI_STATUS status = state_ == State::Closed ? EFI_NOT_READY : EFI_SUCCESS;
  if (status == EFI_SUCCESS) {
    // A second Begin while already writing also succeeds and keeps the writes queued so far.
    state_ = State::Writing;
  }
  Record(kBeginTokenWritesSlot, "BeginTokenWrites").Uint("scope", scope).Hex("status", status);
  return status;
}

EFI_STATUS ConfigTokenService::Finish() {
  EFI_STATUS status = state_ == State::Writing ? EFI_SUCCESS : EFI_NOT_READY;
  size_t committed = 0;
  if (status == EFI_SUCCESS) {
    committed = pending_.size();
    // Tokens are committed in the order they were set, so a token set twice passes through twice,
    // the later value last. Without a store they are still kept in the committed list.
    for (const StoredToken &token : pending_) {
      if (store_ != nullptr) {
        store_->PutToken(token);
      }
      committed_.push_back(token);
    }
    pending_.clear();
    // Back to Open, not Closed: another Begin can follow without a new Open, but setters are
    // refused until then.
    state_ = State::Open;
  }
  // The counts are for the readable log: one line per push.
  Record(kFinishTokenWritesSlot, "FinishTokenWrites")
      .Uint("writes", accepted_ + refused_)
      .Uint("refused", refused_)
      .Uint("committed", committed)
      .Hex("status", status);
  return status;
}

EFI_STATUS ConfigTokenService::Set(unsigned slot, const char *op, uint8_t scope, uint32_t token, uint32_t value,
                                   uint8_t width) {
  EFI_STATUS status = config_.setterStatus;
  // A status given for this token replaces the general setter status, and the state check below
  // overrides both. A token configured to succeed still gets EFI_NOT_READY outside Begin and
  // Finish.
  if (auto chosen = config_.tokenStatus.find(token); chosen != config_.tokenStatus.end()) {
    status = chosen->second;
  }
  if (state_ != State::Writing) {
    status = EFI_NOT_READY;
  }
  // EFI_ERROR tests only the top bit, so a configured warning status still queues the write and is
  // returned to the caller.
  if (!EFI_ERROR(status)) {
    pending_.push_back(StoredToken{token, scope, value, width});
    accepted_++;
  } else {
    refused_++;
  }
  Record(slot, op).Uint("scope", scope).Hex("token", token).Hex("value", value).Hex("status", status);
  return status;
}

EFI_STATUS ConfigTokenService::Unused(unsigned slot) {
  // The stub call is only traced; it changes neither the state nor the write counts.
  Record(slot, "unused").Hex("status", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

}  // namespace dxesim
