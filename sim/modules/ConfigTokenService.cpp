/*
 * Emulates a token-writing protocol whose table of C function pointers leads back to one C++
 * object. Table entries recover the owning service from the protocol pointer and forward to its
 * methods. A session runs Open, Begin, the setter calls, Finish and Close, and the shared state
 * decides whether the calls after Open are accepted or get EFI_NOT_READY. Accepted writes wait in
 * a pending list until Finish commits them. Calls are traced with the status they return, whether
 * or not they succeed.
 */
#include "sim/modules/ConfigTokenService.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "sim/platform/ScenarioReader.h"
#include "sim/trace/Numbers.h"
#include "sim/trace/Text.h"

namespace dxesim {

ConfigTokenService &ServiceOf(_CONFIG_TOKEN_PROTOCOL *This) {
  // The cast is valid only while the protocol is the first member of Holder, so that both share
  // one address. A pointer to a copied protocol table would not lead to an owner.
  return *reinterpret_cast<ConfigTokenService::Holder *>(This)->owner;
}

namespace {

EFI_STATUS EFIAPI OpenEntry(_CONFIG_TOKEN_PROTOCOL *This) { return ServiceOf(This).Open(); }
EFI_STATUS EFIAPI CloseEntry(_CONFIG_TOKEN_PROTOCOL *This) { return ServiceOf(This).Close(); }
EFI_STATUS EFIAPI BeginEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope) { return ServiceOf(This).Begin(Scope); }
EFI_STATUS EFIAPI FinishEntry(_CONFIG_TOKEN_PROTOCOL *This) { return ServiceOf(This).Finish(); }
// The two byte setters behave alike; only the slot and name they record tell them apart. The last
// argument is the value's width in bits.
EFI_STATUS EFIAPI ByteAEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT8 Value) {
  return ServiceOf(This).Set(kSetTokenByteASlot, "SetTokenByteA", Scope, Token, Value, 8);
}
EFI_STATUS EFIAPI ByteBEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT8 Value) {
  return ServiceOf(This).Set(kSetTokenByteBSlot, "SetTokenByteB", Scope, Token, Value, 8);
}
EFI_STATUS EFIAPI WordEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT16 Value) {
  return ServiceOf(This).Set(kSetTokenWordSlot, "SetTokenWord", Scope, Token, Value, 16);
}
EFI_STATUS EFIAPI DwordEntry(_CONFIG_TOKEN_PROTOCOL *This, UINT8 Scope, UINT32 Token, UINT32 Value) {
  return ServiceOf(This).Set(kSetTokenDwordSlot, "SetTokenDword", Scope, Token, Value, 32);
}

// The slots the driver has no business calling: each records its number.
template <unsigned Slot>
EFI_STATUS EFIAPI UnusedEntry(_CONFIG_TOKEN_PROTOCOL *This) {
  return ServiceOf(This).Unused(Slot);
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
  // The holder keeps the address of this object, so a copied or moved service would still lead
  // callers to the old one.
  holder_.owner = this;
  // Every slot gets the recording stub first and the real entries then replace theirs; in the
  // opposite order the stubs would overwrite them.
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
  record.Uint("slot", slot).Str("op", op);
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
