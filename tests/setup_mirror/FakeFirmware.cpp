/*
 * Answers the firmware services and port accesses of driver code from in-memory tables and logs
 * them in order. The service functions receive no object, so they reach the fake through the base
 * class's Current() and share its Variables, Events, Protocols and Calls. The constructor fills
 * the service tables and processor hooks, and Attach then has to connect them to an image before
 * its code runs. Driver code is entered through Run, because a reset or an endless wait ends in
 * End, which jumps back into Run.
 */
#include "FakeFirmware.h"

#include <cstring>
#include <stdexcept>

#include "include/FirmwareContext.h"

namespace mirror_test {
namespace {

// The cast is unchecked, so it holds only while the current base-class fake is this derived type.
FakeFirmware &Fake() { return static_cast<FakeFirmware &>(testsupport::FakeFirmware::Current()); }

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

EFI_STATUS EFIAPI GetVariable(CHAR16 *name, EFI_GUID *, UINT32 *attributes, UINTN *size, void *data) {
  FakeFirmware &fake = Fake();
  // Size is taken before the lookup overwrites it, so the log keeps the caller's buffer size, not
  // the variable's length.
  Call call{.Service = "GetVariable", .Name = Name(name), .Size = *size};
  EFI_STATUS status = EFI_SUCCESS;
  if (!fake.Faulted(call.Service, &status)) {
    auto found = fake.Variables.find(call.Name);
    if (found == fake.Variables.end()) {
      status = EFI_NOT_FOUND;
    } else if (found->second.Data.size() > *size) {
      *size = found->second.Data.size();
      // A 1668-byte variable read into 1000 bytes gives size 1668 and copies nothing, so the
      // caller can retry with enough room.
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      *size = found->second.Data.size();
      // An empty variable may come with a null buffer, which memcpy does not accept even for zero
      // bytes.
      if (*size != 0) std::memcpy(data, found->second.Data.data(), *size);
      if (attributes != nullptr) {
        *attributes = found->second.Attributes;
      }
    }
  }
  call.Status = status;
  fake.Calls.push_back(call);
  return status;
}

EFI_STATUS EFIAPI SetVariable(CHAR16 *name, EFI_GUID *, UINT32 attributes, UINTN size, void *data) {
  FakeFirmware &fake = Fake();
  Call call{.Service = "SetVariable", .Name = Name(name), .Attributes = attributes, .Size = size};
  // Copied before the fault check, so the log shows the attempted data even when the write is
  // refused.
  call.Data.assign(static_cast<UINT8 *>(data), static_cast<UINT8 *>(data) + size);
  EFI_STATUS status = EFI_SUCCESS;
  if (!fake.Faulted(call.Service, &status)) {
    fake.Variables[call.Name] = Variable{attributes, call.Data};
  }
  call.Status = status;
  fake.Calls.push_back(call);
  return status;
}

void EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, void *) {
  FakeFirmware &fake = Fake();
  // Logged first, because End does not come back.
  fake.Calls.push_back(Call{.Service = "ResetSystem", .Value = static_cast<UINT32>(type)});
  if (fake.ResetSystemResets) {
    fake.End(Outcome::ResetSystem);
  }
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) {
  FakeFirmware &fake = Fake();
  Call call{.Service = "CreateEvent", .Attributes = type, .Size = tpl, .Notify = reinterpret_cast<void *>(notify)};
  EFI_STATUS status = EFI_SUCCESS;
  if (!fake.Faulted(call.Service, &status)) {
    if (type != EVT_NOTIFY_SIGNAL || tpl != TPL_CALLBACK || context != nullptr) {
      throw std::logic_error("the mirror's events are notify-signal events at TPL_CALLBACK without context");
    }
    // The handle is the size after the push: the first event gets 1, and no handle is null.
    // Entries are never erased, since that would shift the index behind later handles.
    fake.Events.push_back({call.Notify, false, {}});
    *event = reinterpret_cast<EFI_EVENT>(fake.Events.size());
    call.Event = *event;
  }
  call.Status = status;
  fake.Calls.push_back(call);
  return status;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *guid, EFI_EVENT event, void **registration) {
  FakeFirmware &fake = Fake();
  fake.Calls.push_back(Call{.Service = "RegisterProtocolNotify", .Event = event});
  // Handle 1 is index 0; a null handle wraps to the largest index, and at() throws.
  fake.Events.at(reinterpret_cast<UINTN>(event) - 1).Registered.push_back(*guid);
  *registration = event;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  FakeFirmware &fake = Fake();
  fake.Calls.push_back(Call{.Service = "CloseEvent", .Event = event});
  fake.Events.at(reinterpret_cast<UINTN>(event) - 1).Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *guid, void *, void **interface) {
  FakeFirmware &fake = Fake();
  EFI_STATUS status = EFI_NOT_FOUND;
  for (const auto &[installed, pointer] : fake.Protocols) {
    if (SameGuid(installed, *guid)) {
      *interface = pointer;
      status = EFI_SUCCESS;
      break;
    }
  }
  fake.Calls.push_back(Call{.Service = "LocateProtocol", .Status = status});
  return status;
}

}  // namespace

std::u16string Name(const CHAR16 *name) { return std::u16string(name); }

FakeFirmware::FakeFirmware() {
  BootServices.CreateEvent = CreateEvent;
  BootServices.RegisterProtocolNotify = RegisterProtocolNotify;
  BootServices.CloseEvent = CloseEvent;
  BootServices.LocateProtocol = LocateProtocol;
  RuntimeServices.GetVariable = GetVariable;
  RuntimeServices.SetVariable = SetVariable;
  RuntimeServices.ResetSystem = ResetSystem;
  Cpu.ioRead = [this](uint64_t port, uint32_t) -> uint32_t {
    const UINT32 value = port == 0xCD7 ? PmRegisters[PmIndex] : 0xFF;
    Calls.push_back(Call{.Service = "io-in", .Port = static_cast<UINT16>(port), .Value = value});
    return value;
  };
  // Index, then data: 0xBB written to 0xCD6 and 0x40 to 0xCD7 leaves PmRegisters[0xBB] at 0x40.
  Cpu.onIoWrite = [this](uint16_t port, uint32_t, uint32_t value) {
    Calls.push_back(Call{.Service = "io-out", .Port = port, .Value = value});
    if (port == 0xCD6) {
      PmIndex = static_cast<UINT8>(value);
    } else if (port == 0xCD7) {
      PmRegisters[PmIndex] = static_cast<UINT8>(value);
    } else if (port == 0xCF9 && value == 0x06 && ResetPortResets) {
      End(Outcome::ResetPort);
    }
  };
  // The only PAUSE the mirror code executes is its endless loop after a reset that did not happen.
  Cpu.onPause = [this] { End(Outcome::Hang); };
}

void FakeFirmware::Attach(const dxesim::DriverImage &image) {
  AttachTables(image);
  image.BindCpu(Cpu.Ops());
}

Outcome FakeFirmware::Run(const std::function<void()> &body) {
  std::jmp_buf here;
  EndOfRun = &here;
  // Zero means the direct pass; End comes back here with the outcome's number, 1 to 3. Returned is
  // 0 and cannot travel this way, as longjmp turns 0 into 1.
  int ended = setjmp(here);
  if (ended != 0) {
    EndOfRun = nullptr;
    return static_cast<Outcome>(ended);
  }
  body();
  EndOfRun = nullptr;
  return Outcome::Returned;
}

Outcome FakeFirmware::InstallProtocol(const EFI_GUID &guid, void *interface) {
  // Added before the notifications, so a callback's LocateProtocol already finds it.
  Protocols.emplace_back(guid, interface);
  return Run([&] {
    // Indexed, with the size read again on each turn, because a callback may create events and so
    // move the vector's storage.
    for (size_t i = 0; i < Events.size(); i++) {
      bool registered = false;
      for (const EFI_GUID &each : Events[i].Registered) {
        registered = registered || SameGuid(each, guid);
      }
      // A callback that closed its own event is skipped at the next installation.
      if (registered && !Events[i].Closed) {
        reinterpret_cast<EFI_EVENT_NOTIFY>(Events[i].Notify)(reinterpret_cast<EFI_EVENT>(i + 1), nullptr);
      }
    }
  });
}

std::vector<Call> FakeFirmware::CallsOf(const std::string &service) const {
  std::vector<Call> found;
  for (const Call &call : Calls) {
    if (call.Service == service) {
      found.push_back(call);
    }
  }
  return found;
}

EFI_EVENT FakeFirmware::NewEvent() {
  // No notify function and no registration: InstallProtocol passes it by, while CloseEvent accepts
  // it.
  Events.push_back({nullptr, false, {}});
  return reinterpret_cast<EFI_EVENT>(Events.size());
}

bool FakeFirmware::Faulted(const std::string &service, EFI_STATUS *status) {
  const std::optional<testsupport::FaultRule> rule = Fault(service);
  if (rule) *status = rule->status;
  return rule.has_value();
}

void FakeFirmware::End(Outcome outcome) {
  if (EndOfRun == nullptr) {
    throw std::logic_error("the platform ended outside a run");
  }
  std::longjmp(*EndOfRun, static_cast<int>(outcome));
}

}  // namespace mirror_test
