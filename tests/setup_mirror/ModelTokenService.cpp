#include "ModelTokenService.h"

#include <array>
#include <utility>

namespace mirror_test {
namespace {

ModelTokenService *gLast;

using dxesim::kBeginTokenWritesSlot;
using dxesim::kCloseTokenServiceSlot;
using dxesim::kConfigTokenSlots;
using dxesim::kFinishTokenWritesSlot;
using dxesim::kOpenTokenServiceSlot;
using dxesim::kSetTokenByteASlot;
using dxesim::kSetTokenByteBSlot;
using dxesim::kSetTokenDwordSlot;
using dxesim::kSetTokenWordSlot;
static_assert(sizeof(CONFIG_TOKEN_PROTOCOL) == 8 * kConfigTokenSlots, "the interface holds the service's slots");

using Plain = EFI_STATUS(EFIAPI *)(void *);
using Scoped = EFI_STATUS(EFIAPI *)(void *, UINT8);
template <typename Value>
using Setter = EFI_STATUS(EFIAPI *)(void *, UINT8, UINT32, Value);

// Forwards a call of `slot` to the model's own entry, with the model's
// interface, and logs what the model recorded.
template <unsigned Slot, typename Entry, typename... Args>
EFI_STATUS Forward(void *This, Args... args) {
  ModelTokenService &service = ModelTokenService::From(This);
  void **model = service.ModelSlots();
  const EFI_STATUS status = reinterpret_cast<Entry>(model[Slot])(model, args...);
  service.NoteLastCall();
  return status;
}

EFI_STATUS EFIAPI Stale(void *This, UINT8 scope, UINT32 token, UINT32 value) {
  ModelTokenService::From(This).Calls.push_back({"StaleSetter", scope, token, value});
  return EFI_SUCCESS;
}

template <unsigned Slot>
EFI_STATUS EFIAPI PlainEntry(void *This) { return Forward<Slot, Plain>(This); }

EFI_STATUS EFIAPI BeginEntry(void *This, UINT8 scope) {
  const EFI_STATUS status = Forward<kBeginTokenWritesSlot, Scoped>(This, scope);
  ModelTokenService &service = ModelTokenService::From(This);
  if (service.ReplaceSettersOnBegin) {
    // A caller that reads the entries again after this point calls Stale.
    void **slots = reinterpret_cast<void **>(&service.Protocol);
    for (unsigned slot : {kSetTokenByteASlot, kSetTokenByteBSlot, kSetTokenWordSlot, kSetTokenDwordSlot}) {
      slots[slot] = reinterpret_cast<void *>(&Stale);
    }
  }
  return status;
}

template <size_t... Slots>
std::array<void *, sizeof...(Slots)> PlainEntries(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void *>(&PlainEntry<Slots>)...};
}

template <unsigned Slot, typename Value>
EFI_STATUS EFIAPI SetterEntry(void *This, UINT8 scope, UINT32 token, Value value) {
  return Forward<Slot, Setter<Value>>(This, scope, token, value);
}

}  // namespace

ModelTokenService::ModelTokenService() {
  // Open, Close, Finish and every slot the driver has no business calling take
  // the interface alone.
  void **slots = reinterpret_cast<void **>(&Protocol);
  const auto plain = PlainEntries(std::make_index_sequence<kConfigTokenSlots>());
  for (unsigned slot = 0; slot < kConfigTokenSlots; slot++) slots[slot] = plain[slot];
  slots[kBeginTokenWritesSlot] = reinterpret_cast<void *>(&BeginEntry);
  slots[kSetTokenByteASlot] = reinterpret_cast<void *>(&SetterEntry<kSetTokenByteASlot, UINT8>);
  slots[kSetTokenByteBSlot] = reinterpret_cast<void *>(&SetterEntry<kSetTokenByteBSlot, UINT8>);
  slots[kSetTokenWordSlot] = reinterpret_cast<void *>(&SetterEntry<kSetTokenWordSlot, UINT16>);
  slots[kSetTokenDwordSlot] = reinterpret_cast<void *>(&SetterEntry<kSetTokenDwordSlot, UINT32>);
  gLast = this;
}

// One service lives at a time; an entry called with another interface pointer is a fault.
ModelTokenService &ModelTokenService::From(void *This) {
  if (This != &gLast->Protocol) gLast->ForeignThis = true;
  return *gLast;
}

void **ModelTokenService::ModelSlots() {
  if (model_ == nullptr) {
    dxesim::ConfigTokenServiceConfig config;
    config.openStatus = OpenStatus;
    config.setterStatus = SetterStatus;
    model_ = std::make_unique<dxesim::ConfigTokenService>(config, trace_, &store_);
  }
  return static_cast<void **>(model_->Interface());
}

void ModelTokenService::NoteLastCall() {
  const dxesim::TraceRecord &r = trace_.Records().back();
  Calls.push_back({r.Text("op"), UINT8(r.Number("scope")), UINT32(r.Number("token")), UINT32(r.Number("value"))});
}

std::vector<TokenCall> ModelTokenService::Writes() const {
  std::vector<TokenCall> writes;
  for (const TokenCall &call : Calls) {
    if (call.Op.rfind("SetToken", 0) == 0) writes.push_back(call);
  }
  return writes;
}

}  // namespace mirror_test
