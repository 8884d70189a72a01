/*
 * Stands in for the firmware and processor around the library, recording what it asks for and
 * letting a test decide the answers. Service functions are plain pointers without an object, so
 * they reach the current fake through F(). Each one logs its call first, and the boot services
 * then take their status from StatusOf, where faults are injected. Events created by the library
 * are kept in a list, and Install, SignalGroup or a signal from the library runs their notify
 * functions. The constructor fills the tables, and Attach connects them to an image before its
 * code runs.
 */
#include "S3Fakes.h"

#include <algorithm>

#include "include/FirmwareContext.h"
#include "sim/trace/PlatformGuids.h"

namespace s3test {

// A byte comparison is enough because the 16 bytes of an EFI_GUID contain no padding.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// The names end up in the call log that tests compare as text. A GUID outside the table becomes
// "other".
std::string GuidName(const EFI_GUID &guid) {
  static const std::pair<const EFI_GUID *, const char *> kNames[] = {
      {&dxesim::kPcdProtocolGuid, "Pcd"},
      {&dxesim::kSmmCommunicationProtocolGuid, "SmmCommunication"},
      {&dxesim::kDxeSmmReadyToLockProtocolGuid, "ReadyToLock"},
      {&dxesim::kReadyToBootEventGroupGuid, "ReadyToBoot"},
  };
  for (const auto &[known, name] : kNames) {
    if (SameGuid(*known, guid)) return name;
  }
  return "other";
}

namespace {

// The cast is unchecked, so the current fake firmware must be an S3Fakes whenever a service here
// is called.
S3Fakes &F() { return static_cast<S3Fakes &>(testsupport::FakeFirmware::Current()); }

FakeEvent *AsEvent(EFI_EVENT event) { return static_cast<FakeEvent *>(event); }

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  F().Calls.push_back("AllocatePool(" + std::to_string(type) + "," + std::to_string(size) + ")");
  // On an error the caller's buffer pointer is left untouched, and the attempt is already in the
  // log.
  EFI_STATUS status = F().StatusOf("AllocatePool");
  if (EFI_ERROR(status)) return status;
  *buffer = F().Allocate(size);
  return status;
}

// Only records the pointer. The memory stays in the pool, so a test can still inspect a table
// after the library has freed it.
EFI_STATUS EFIAPI FakeFreePool(void *buffer) {
  F().Calls.push_back("FreePool");
  F().Freed.push_back(buffer);
  return F().StatusOf("FreePool");
}

EFI_STATUS NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const EFI_GUID *group, EFI_EVENT *event,
                    EFI_STATUS status) {
  // A failed creation leaves the caller's variable as it was.
  if (EFI_ERROR(status)) return status;
  auto created = std::make_unique<FakeEvent>();
  created->Type = type;
  created->Tpl = tpl;
  created->Notify = notify;
  // InGroup tells an event without a group from one whose group GUID happens to be zero.
  if (group != nullptr) {
    created->Group = *group;
    created->InGroup = true;
  }
  *event = created.get();
  // The list owns the event and the caller holds a bare pointer to it. That pointer stays good
  // when the list grows, because only the owning pointers move.
  F().Events.push_back(std::move(created));
  return status;
}

EFI_STATUS EFIAPI FakeCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *, EFI_EVENT *event) {
  F().Calls.push_back("CreateEvent");
  return NewEvent(type, tpl, notify, nullptr, event, F().StatusOf("CreateEvent"));
}

// The group is read for the log, so it must not be null here.
EFI_STATUS EFIAPI FakeCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *,
                                    const EFI_GUID *group, EFI_EVENT *event) {
  F().Calls.push_back("CreateEventEx(" + GuidName(*group) + ")");
  return NewEvent(type, tpl, notify, group, event, F().StatusOf("CreateEventEx"));
}

// The library runs below TPL_CALLBACK, so a signal runs the notify at once.
void Notify(FakeEvent *event) {
  if (event != nullptr && !event->Closed && event->Notify != nullptr) event->Notify(event, nullptr);
}

EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT event) {
  F().Calls.push_back("SignalEvent");
  EFI_STATUS status = F().StatusOf("SignalEvent");
  // The notify runs whatever status is returned.
  Notify(AsEvent(event));
  return status;
}

// Closing only sets a flag and the object lives on, so a notify function can close its own event
// while it is running.
EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT event) {
  F().Calls.push_back("CloseEvent");
  EFI_STATUS status = F().StatusOf("CloseEvent");
  if (!EFI_ERROR(status) && event != nullptr) AsEvent(event)->Closed = true;
  return status;
}

EFI_STATUS EFIAPI FakeRegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  F().Calls.push_back("RegisterProtocolNotify(" + GuidName(*protocol) + ")");
  EFI_STATUS status = F().StatusOf("RegisterProtocolNotify");
  if (!EFI_ERROR(status) && event != nullptr) {
    AsEvent(event)->Watched.push_back(*protocol);
    *registration = event;
  }
  return status;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *protocol, void *, void **interface) {
  F().Calls.push_back("LocateProtocol(" + GuidName(*protocol) + ")");
  EFI_STATUS status = F().StatusOf("LocateProtocol");
  // A warning is not an error to EFI_ERROR, so an injected warning still hands over the interface
  // and is returned with it.
  if (EFI_ERROR(status)) return status;
  // The first installation of a GUID wins; a later one does not replace it.
  for (const auto &[guid, installed] : F().protocols_) {
    if (SameGuid(guid, *protocol)) {
      *interface = installed;
      return status;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

UINT64 EFIAPI FakeGet64(UINTN token) {
  F().Calls.push_back("Get64(" + std::to_string(token) + ")");
  auto found = F().Tokens.find(token);
  // A token that was not set reads as 0.
  return found == F().Tokens.end() ? 0 : found->second;
}

EFI_STATUS EFIAPI FakeSet64(UINTN token, UINT64 value) {
  F().Calls.push_back("Set64(" + std::to_string(token) + ")");
  // Sets keeps the history of writes, while Tokens holds the latest value for later reads.
  F().Sets.emplace_back(token, value);
  F().Tokens[token] = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *self, void *buffer, UINTN *size) {
  F().Calls.push_back("Communicate");
  CommunicateCall call{self, buffer, *size, {}, 0};
  call.Message.assign(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + *size);
  // The handler must take the table during the call: it is freed afterwards.
  UINT64 privateData = 0;
  // The pointer follows a 16-byte GUID, an 8-byte length and two 4-byte fields, 32 bytes in all,
  // so the buffer must hold at least 40.
  std::memcpy(&privateData, static_cast<UINT8 *>(buffer) + 32, sizeof(privateData));
  auto *data = reinterpret_cast<KIV_S3_LIB_PRIVATE_DATA *>(privateData);
  // The signature stays 0 if either pointer is null.
  if (data != nullptr && data->Table != nullptr) std::memcpy(&call.TableSignatureSeen, data->Table, 4);
  F().Communicates.push_back(call);
  return EFI_SUCCESS;
}

}  // namespace

S3Fakes::S3Fakes() {
  BootServices.AllocatePool = FakeAllocatePool;
  BootServices.FreePool = FakeFreePool;
  BootServices.CreateEvent = FakeCreateEvent;
  BootServices.CreateEventEx = FakeCreateEventEx;
  BootServices.SignalEvent = FakeSignalEvent;
  BootServices.CloseEvent = FakeCloseEvent;
  BootServices.RegisterProtocolNotify = FakeRegisterProtocolNotify;
  BootServices.LocateProtocol = FakeLocateProtocol;
  Pcd.Get64 = FakeGet64;
  Pcd.Set64 = FakeSet64;
  Smm.Communicate = FakeCommunicate;
  // Every UART is always ready, so debug output never waits.
  Cpu.ioRead = [](uint64_t port, uint32_t) -> uint32_t { return port == 0x3FD ? 0x60 : 0; };
  // This handler and the debugger query below capture the object's address, so the fake must stay
  // where it was constructed.
  Cpu.onIoWrite = [this](uint16_t port, uint32_t width, uint32_t value) { MarkerPortWrite(port, width, value); };
  Cpu.msr[0xC0010058] = 0xE0000001;  // MMIO configuration base
  Cpu.debuggerQuery = [this](uint32_t eax, uint32_t, uint32_t code) -> uint16_t {
    if (eax != 0xBACCD00B) return 0;
    // Recorded before OnHalt runs, so the hook already finds its own code in the list.
    Halts.push_back(code);
    if (OnHalt) OnHalt(code);
    return 1;  // released: the caller goes on with its failure path
  };
}

void S3Fakes::Attach(dxesim::DriverImage &image) {
  AttachTables(image);
  *image.Get<UINT8>("DebugPrintEnable") = 2;
  image.BindCpu(Cpu.Ops());
}

// A 32-bit start marker opens a frame, 8-bit writes add characters and a 32-bit end marker stores
// the text: O, K, CR, LF becomes "OK\n". A new start drops an unfinished frame, and characters or
// an end marker outside a frame are ignored.
void S3Fakes::MarkerPortWrite(uint16_t port, uint32_t width, uint32_t value) {
  if (port != 0x80) return;
  if (width == 32 && value == 0x5F535452) {
    inFrame_ = true;
    frame_.clear();
  } else if (width == 32 && value == 0x5F454E44 && inFrame_) {
    inFrame_ = false;
    frame_.erase(std::remove(frame_.begin(), frame_.end(), '\r'), frame_.end());
    Messages.push_back(frame_);
  } else if (width == 8 && inFrame_) {
    frame_.push_back(static_cast<char>(value));
  }
}

void S3Fakes::Install(const EFI_GUID &guid, void *interface) {
  // Listed before the events are notified, so a notify function that looks the protocol up finds
  // it.
  protocols_.emplace_back(guid, interface);
  // By index: a notify function may create events.
  for (size_t index = 0; index < Events.size(); index++) {
    FakeEvent *event = Events[index].get();
    for (const auto &watched : event->Watched) {
      if (SameGuid(watched, guid)) Notify(event);
    }
  }
}

void S3Fakes::SignalGroup(const EFI_GUID &group) {
  // The size is read again on each pass, so an event that a notify function adds to the same group
  // is run too.
  for (size_t index = 0; index < Events.size(); index++) {
    FakeEvent *event = Events[index].get();
    if (event->InGroup && SameGuid(event->Group, group)) Notify(event);
  }
}

UINT8 *S3Fakes::Allocate(UINTN size) {
  pool_.push_back(std::make_unique<UINT8[]>(size));
  // The fill makes bytes the library did not write recognisable, where zeroes could pass for real
  // values.
  std::memset(pool_.back().get(), 0xAA, size);
  return pool_.back().get();
}

}  // namespace s3test
