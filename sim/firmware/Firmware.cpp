// Semantics of the boot and runtime services, as UEFI defines them.
#include "sim/firmware/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/firmware/FirmwareTables.h"
#include "sim/firmware/VariableStore.h"
#include "sim/machine/Machine.h"
#include "sim/platform/ImageSymbols.h"
#include "sim/platform/Platform.h"
#include "sim/trace/GuidNames.h"
#include "sim/trace/KeptNames.h"
#include "sim/trace/Text.h"

namespace dxesim {

struct Firmware::Event {
  uint64_t id;
  UINT32 type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool hasGroup;
  EFI_GUID group;
  bool pending;
  bool open;
  // Made by the driver: the service and the driver's call site; else null and 0.
  const char *createdBy = nullptr;
  uintptr_t createdAt = 0;
};

struct Firmware::Registration {
  EFI_GUID guid;
  Event *event;  // null once the event is closed: the key finds nothing
  // Interfaces installed since the last LocateProtocol with this key.
  std::vector<void *> fresh;
};

struct Firmware::Handle {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
  // What the driver is given as the EFI_HANDLE: a cell of the pool's region,
  // never this object's address, so a driver writing through its handle
  // cannot corrupt the protocol database.
  void *face = nullptr;
};

namespace {

constexpr UINT32 kKnownEventTypes = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                    EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
constexpr UINT32 kOemMemoryTypeMin = 0x70000000;
// A handle's cell: a driver may read or write a few words through a handle it
// takes for a pointer; they land here.
constexpr size_t kHandleFaceBytes = 64;
constexpr UINT32 kAuthenticatedAttributes = 0x10 | 0x20;
constexpr UINT32 kHardwareErrorRecord = 0x08;
constexpr UINT32 kAppendWrite = 0x40;
// Larger requests fail as the platform's memory would.
constexpr UINTN kMaxPoolAllocation = 1ull << 30;
// A boot's events and registrations take new slots up to this many, so that
// a closed one stays unknown; a driver making and closing them in a loop
// then gets closed ones' slots again, and the lists stay this short.
constexpr size_t kFreshSlots = 4096;

// The next slot of `slots`, of which the first `used` are this boot's: a new
// one while there are fewer than kFreshSlots, else the first this boot has
// done with (`done`), else a new one.
template <typename T, typename Done>
T *TakeSlot(std::vector<std::unique_ptr<T>> &slots, size_t &used, Done done) {
  if (used >= kFreshSlots) {
    for (size_t i = 0; i < used; i++) {
      if (done(*slots[i])) return slots[i].get();
    }
  }
  if (used == slots.size()) slots.push_back(std::make_unique<T>());
  return slots[used++].get();
}

}  // namespace

Firmware::Firmware(Platform &platform) : platform_(platform) {
  BuildTables();
  // The image's own handle; the driver installs its protocols on new handles.
  handles_.push_back(std::make_unique<Handle>());
  handlesUsed_ = 1;
  handles_.front()->face = arena_.Allocate(kHandleFaceBytes);
  imageHandle_ = handles_.front()->face;
}

uint64_t PoolBytesByType::at(EFI_MEMORY_TYPE type) const {
  const auto *slot = Slot(type);
  if (slot == nullptr) throw std::out_of_range("no live pool of this memory type");
  return slot->second;
}

const std::pair<EFI_MEMORY_TYPE, uint64_t> *PoolBytesByType::Slot(EFI_MEMORY_TYPE type) const {
  for (const auto &slot : bytes_) {
    if (slot.first == type) return &slot;
  }
  return nullptr;
}

void PoolBytesByType::Add(EFI_MEMORY_TYPE type, uint64_t bytes) {
  if (auto *slot = const_cast<std::pair<EFI_MEMORY_TYPE, uint64_t> *>(Slot(type))) {
    slot->second += bytes;
  } else {
    bytes_.emplace_back(type, bytes);
  }
}

void PoolBytesByType::Subtract(EFI_MEMORY_TYPE type, uint64_t bytes) {
  auto *slot = const_cast<std::pair<EFI_MEMORY_TYPE, uint64_t> *>(Slot(type));
  if (slot == nullptr) return;
  slot->second -= bytes;
  if (slot->second == 0) bytes_.erase(bytes_.begin() + (slot - bytes_.data()));
}

void Firmware::BuildTables() {
  // The service tables hold the same trampolines in every firmware: filled
  // and sealed once, copied for each; the system table names this one's.
  struct Sealed {
    EFI_SYSTEM_TABLE system{};
    EFI_BOOT_SERVICES boot{};
    EFI_RUNTIME_SERVICES runtime{};
    Sealed() {
      FillServiceTables(&boot, &runtime);
      system.BootServices = &boot;
      system.RuntimeServices = &runtime;
      SealTableHeaders(&system);
    }
  };
  static const Sealed sealed;
  bootServices_ = sealed.boot;
  runtimeServices_ = sealed.runtime;
  systemTable_ = {};
  static CHAR16 vendor[] = u"dxesim";
  systemTable_.FirmwareVendor = vendor;
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  SealSystemTable(&systemTable_);
}

Firmware::~Firmware() {
  for (const PoolBuffer &live : allocations_) arena_.Free(live.buffer);
  for (size_t i = 0; i < handlesUsed_; i++) arena_.Free(handles_[i]->face);
}

void Firmware::Reset() {
  for (const PoolBuffer &live : allocations_) arena_.Free(live.buffer);
  allocations_.clear();
  for (size_t i = 0; i < handlesUsed_; i++) arena_.Free(handles_[i]->face);
  arena_.Reset();
  // The driver may have written over its tables.
  BuildTables();
  configurationTable_.clear();
  tpl_ = TPL_APPLICATION;
  // The slots stay, their lists with their room, for the next boot's.
  eventsUsed_ = 0;
  openEvents_ = 0;
  for (std::vector<Event *> &queue : pending_) queue.clear();
  installed_.clear();
  eventSerial_ = 0;
  handlesUsed_ = 1;
  handles_.front()->protocols.clear();
  handles_.front()->face = arena_.Allocate(kHandleFaceBytes);
  imageHandle_ = handles_.front()->face;
  registrationsUsed_ = 0;
  pool_.liveAllocations = pool_.liveBytes = pool_.allocations = pool_.badFrees = 0;
  pool_.liveBytesByType.Clear();
  faults_.clear();
  callCounts_.clear();
  calls_.clear();
  resetSystemReturns = false;
  exhaustedPools.clear();
}

// Valid only while a Platform is current.
Firmware &Firmware::Current() { return Platform::Current()->Fw(); }

// ---- Task priority and events ----

EFI_TPL Firmware::RaiseTPL(EFI_TPL newTpl) {
  // The caller gets the old level even when the request is refused, so a later RestoreTPL with
  // that value still matches.
  EFI_TPL old = tpl_;
  // Lowering through RaiseTPL is a caller's error; the level stays.
  if (newTpl >= tpl_ && newTpl <= TPL_HIGH_LEVEL) tpl_ = newTpl;
  return old;
}

// A level above the current one is ignored. An equal level changes nothing but still dispatches
// whatever is queued above it.
void Firmware::RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) return;
  tpl_ = oldTpl;
  DispatchAbove(tpl_);
}

Firmware::Event *Firmware::FindEvent(EFI_EVENT event) const {
  // Compared by address only: a handle the driver made up is never followed.
  for (size_t i = 0; i < eventsUsed_; i++) {
    if (events_[i].get() == event) return events_[i]->open ? events_[i].get() : nullptr;
  }
  return nullptr;
}

bool Firmware::IsEvent(EFI_EVENT event) const { return FindEvent(event) != nullptr; }

uint64_t Firmware::EventId(EFI_EVENT event) const {
  const Event *e = FindEvent(event);
  // Ids start at 1 because CreateEventEx increments the serial before using it, which leaves 0
  // free to mean "no such event".
  return e == nullptr ? 0 : e->id;
}

size_t Firmware::PendingNotifies() const {
  size_t n = 0;
  for (const auto &queue : pending_) n += queue.size();
  return n;
}

EFI_STATUS Firmware::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void *context,
                                 EFI_EVENT *event) {
  return CreateEventEx(type, notifyTpl, notify, context, nullptr, event);
}

EFI_STATUS Firmware::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                                   const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr || (type & ~kKnownEventTypes) != 0) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  // The two signal types name their own groups; they take no other.
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (notify == nullptr) return EFI_INVALID_PARAMETER;
    if (notifyTpl != TPL_CALLBACK && notifyTpl != TPL_NOTIFY) return EFI_INVALID_PARAMETER;
  }
  Event &created = *TakeSlot(events_, eventsUsed_, [](const Event &e) { return !e.open; });
  created = Event{};
  created.id = ++eventSerial_;
  created.type = type;
  created.tpl = notifyTpl;
  created.notify = notify;
  created.context = const_cast<void *>(context);
  created.hasGroup = group != nullptr;
  if (group != nullptr) created.group = *group;
  created.pending = false;
  created.open = true;
  openEvents_++;
  *event = &created;
  return EFI_SUCCESS;
}

// Signals coalesce: an event that is already pending is not queued again, so three signals at a
// high task priority lead to one notify call later.
void Firmware::QueueNotify(Event *event) {
  if ((event->type & EVT_NOTIFY_SIGNAL) == 0 || event->pending) return;
  event->pending = true;
  pending_[event->tpl].push_back(event);
}

void Firmware::DispatchAbove(EFI_TPL floor) {
  // No owning locals here: a notify function may end the boot.
  for (;;) {
    EFI_TPL level = TPL_HIGH_LEVEL;
    while (level > floor && pending_[level].empty()) level--;
    if (level <= floor) return;
    Event *event = pending_[level].front();
    pending_[level].erase(pending_[level].begin());
    event->pending = false;
    const EFI_TPL saved = tpl_;
    // The notify runs at its own level, so one of the same level signalled
    // meanwhile waits instead of re-entering.
    tpl_ = level;
    RecordBuilder notifyRecord = platform_.Log().Add("event_notify");
    TraceNotify(notifyRecord, event->notify);
    const size_t record = notifyRecord.Uint("event", event->id).Uint("tpl", level).Index();
    EFI_EVENT_NOTIFY notify = event->notify;
    void *context = event->context;
    if (event->createdAt != 0 && !IsDriverCode(notify)) {
      // Real firmware would jump there and take the exception.
      char what[160];
      std::snprintf(what, sizeof what, "handed %s a notify function 0x%llx where it has no code; the model called it",
                    event->createdBy, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(notify)));
      platform_.EndByDriver(event->createdBy, event->createdAt, reinterpret_cast<uintptr_t>(notify), what);
      platform_.Log().Close(record);
      tpl_ = saved;
      continue;
    }
    notify(event, context);
    platform_.Log().Close(record);
    tpl_ = saved;
  }
}

bool Firmware::IsDriverCode(EFI_EVENT_NOTIFY notify) const {
  const ImageSymbols *image = platform_.Image();
  return image == nullptr || image->CodeOffsetOf(reinterpret_cast<uintptr_t>(notify)).has_value();
}

void Firmware::NoteDriverEvent(EFI_EVENT event, const char *service, uintptr_t callSite) {
  if (Event *known = FindEvent(event)) {
    known->createdBy = service;
    known->createdAt = callSite;
  }
}

EFI_STATUS Firmware::SignalEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // Signalling one member signals its whole group, the event itself included.
  if (event->hasGroup) {
    QueueGroup(event->group);
  } else {
    QueueNotify(event);
  }
  // Dispatch comes after all members are queued, so that level decides the order among them.
  // Events at or below the current level stay queued until RestoreTPL lowers it.
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

void Firmware::SignalEventGroup(const EFI_GUID &group) {
  QueueGroup(group);
  DispatchAbove(tpl_);
}

void Firmware::QueueGroup(const EFI_GUID &group) {
  // Members of one level run newest first, as real firmware dispatches a group.
  std::vector<Event *> &members = groupMembers_;
  members.clear();
  for (size_t i = 0; i < eventsUsed_; i++) {
    Event *member = events_[i].get();
    if (member->open && member->hasGroup && SameGuid(member->group, group)) members.push_back(member);
  }
  std::sort(members.begin(), members.end(), [](const Event *a, const Event *b) { return a->id > b->id; });
  for (Event *member : members) QueueNotify(member);
}

EFI_STATUS Firmware::CloseEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->pending) {
    auto &queue = pending_[event->tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
  }
  // A closed event is no longer signalled for protocol installations.
  for (size_t i = 0; i < registrationsUsed_; i++) {
    if (registrations_[i]->event == event) registrations_[i]->event = nullptr;
  }
  event->open = false;
  openEvents_--;
  return EFI_SUCCESS;
}

void Firmware::TraceNotify(RecordBuilder &record, EFI_EVENT_NOTIFY notify) {
  // Names are looked up once per image: the look-up builds text.
  const ImageSymbols *image = platform_.Image();
  const uint64_t serial = image != nullptr ? image->Serial() : 0;
  if (serial != namedImage_) {
    notifyNames_.clear();
    namedImage_ = serial;
  }
  const NotifyNameOf *known = nullptr;
  for (const NotifyNameOf &entry : notifyNames_) {
    if (entry.notify == notify) known = &entry;
  }
  if (known == nullptr) {
    const std::string name = NotifyName(image, notify);
    // Addresses are not kept: a damaged driver may name any number of them.
    if (name.starts_with("0x")) {
      record.Str("notify", name);
      return;
    }
    known = &notifyNames_.emplace_back(NotifyNameOf{notify, KeptName(name)});
  }
  if (known->name != nullptr) {
    record.Name("notify", known->name);
  } else {
    record.Str("notify", NotifyName(image, notify));
  }
}

std::string Firmware::NotifyName(const ImageSymbols *image, EFI_EVENT_NOTIFY notify) {
  void *address = reinterpret_cast<void *>(notify);
  std::string name;
  if (image != nullptr) name = image->NameAt(address);
  // A model-side notify function outside the image (unit tests).
  if (name.empty()) name = ImageSymbols::HostSymbolAt(address);
  if (name.empty()) return HexString(reinterpret_cast<uint64_t>(address));
  // "Name(void*, void*)" and "ns::Name" read as "Name".
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// ---- Protocol database ----

EFI_STATUS Firmware::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                              void *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  Handle *target = nullptr;
  if (*handle != nullptr) {
    for (size_t i = 0; i < handlesUsed_; i++) {
      if (handles_[i]->face == *handle) target = handles_[i].get();
    }
    if (target == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &[guid, existing] : target->protocols) {
      if (SameGuid(guid, *protocol)) return EFI_INVALID_PARAMETER;
    }
  } else {
    if (handlesUsed_ == handles_.size()) handles_.push_back(std::make_unique<Handle>());
    target = handles_[handlesUsed_++].get();
    target->protocols.clear();
    target->face = arena_.Allocate(kHandleFaceBytes);
  }
  target->protocols.emplace_back(*protocol, interface);
  installed_.push_back({*protocol, interface, target});
  *handle = target->face;
  {
    const char *name = GuidName(*protocol);
    platform_.Log()
        .Add("protocol_install")
        .Guid("guid", protocol)
        .Name("protocol", name != nullptr ? name : "")
        .Hex("interface", reinterpret_cast<uint64_t>(interface));
  }
  for (size_t i = 0; i < registrationsUsed_; i++) {
    Registration &registration = *registrations_[i];
    if (registration.event != nullptr && SameGuid(registration.guid, *protocol)) {
      registration.fresh.push_back(interface);
      QueueNotify(registration.event);
    }
  }
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  Event *target = FindEvent(event);
  if (target == nullptr) return EFI_INVALID_PARAMETER;
  Registration &created =
      *TakeSlot(registrations_, registrationsUsed_, [](const Registration &r) { return r.event == nullptr; });
  created.guid = *protocol;
  created.event = target;
  created.fresh.clear();
  *registration = &created;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    for (size_t i = 0; i < registrationsUsed_; i++) {
      Registration &r = *registrations_[i];
      if (&r == registration) {
        if (r.event == nullptr || r.fresh.empty()) return EFI_NOT_FOUND;
        *interface = r.fresh.front();
        r.fresh.erase(r.fresh.begin());
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  for (const Installed &entry : installed_) {
    if (SameGuid(entry.guid, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void *Firmware::FindProtocol(const EFI_GUID &guid) const {
  for (const Installed &entry : installed_) {
    if (SameGuid(entry.guid, guid)) return entry.interface;
  }
  return nullptr;
}

size_t Firmware::ProtocolCount(const EFI_GUID &guid) const {
  return size_t(std::count_if(installed_.begin(), installed_.end(),
                              [&](const Installed &entry) { return SameGuid(entry.guid, guid); }));
}

// ---- Pool ----

EFI_STATUS Firmware::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 raw = UINT32(type);
  if ((raw >= EfiMaxMemoryType && raw < kOemMemoryTypeMin) || type == EfiConventionalMemory ||
      type == EfiPersistentMemory) {
    return EFI_INVALID_PARAMETER;
  }
  if (size > kMaxPoolAllocation) return EFI_OUT_OF_RESOURCES;
  void *memory = arena_.Allocate(size);
  if (memory == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(memory, kPoolFill, size);
  // The region hands buffers out in order: the new one goes last, but for
  // the sanitizer build's heap.
  auto at = allocations_.end();
  if (!allocations_.empty() && uintptr_t(allocations_.back().buffer) > uintptr_t(memory)) at = FindPool(memory);
  allocations_.insert(at, PoolBuffer{memory, type, size});
  pool_.liveAllocations++;
  pool_.liveBytes += size;
  pool_.allocations++;
  pool_.liveBytesByType.Add(type, size);
  *buffer = memory;
  return EFI_SUCCESS;
}

// The first live buffer at or after `buffer`'s address.
std::vector<Firmware::PoolBuffer>::iterator Firmware::FindPool(const void *buffer) {
  return std::lower_bound(allocations_.begin(), allocations_.end(), uintptr_t(buffer),
                          [](const PoolBuffer &live, uintptr_t at) { return uintptr_t(live.buffer) < at; });
}

std::vector<Firmware::PoolBuffer>::const_iterator Firmware::FindPool(const void *buffer) const {
  return const_cast<Firmware *>(this)->FindPool(buffer);
}

EFI_STATUS Firmware::FreePool(void *buffer) {
  auto it = FindPool(buffer);
  if (it == allocations_.end() || it->buffer != buffer) {
    // Freed twice, or never allocated: refused, and counted so tests see it.
    pool_.badFrees++;
    return EFI_INVALID_PARAMETER;
  }
  pool_.liveAllocations--;
  pool_.liveBytes -= it->size;
  pool_.liveBytesByType.Subtract(it->type, it->size);
  allocations_.erase(it);
  arena_.Free(buffer);
  return EFI_SUCCESS;
}

bool Firmware::IsPool(const void *buffer) const {
  auto it = FindPool(buffer);
  return it != allocations_.end() && it->buffer == buffer;
}

std::optional<EFI_MEMORY_TYPE> Firmware::PoolType(const void *buffer) const {
  auto it = FindPool(buffer);
  if (it == allocations_.end() || it->buffer != buffer) return std::nullopt;
  return it->type;
}

// ---- Variables ----

EFI_STATUS Firmware::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                 void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (name[0] == 0) return EFI_NOT_FOUND;
  const Variable *variable = platform_.Store().Find(name, *guid);
  if (variable == nullptr) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = variable->attributes;  // also with EFI_BUFFER_TOO_SMALL
  if (*dataSize < variable->data.size()) {
    *dataSize = variable->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !variable->data.empty()) return EFI_INVALID_PARAMETER;
  if (!variable->data.empty()) std::memcpy(data, variable->data.data(), variable->data.size());
  *dataSize = variable->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                 const void *data) {
  EFI_STATUS status = EFI_SUCCESS;
  const bool valid = name != nullptr && name[0] != 0 && guid != nullptr;
  VariableStore &store = platform_.Store();
  const std::u16string_view key = valid ? std::u16string_view(name) : std::u16string_view();
  const bool append = (attributes & kAppendWrite) != 0;
  const UINT32 stored = attributes & ~kAppendWrite;
  const bool erase = !append && (dataSize == 0 || (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                                  EFI_VARIABLE_RUNTIME_ACCESS)) == 0);
  Variable *existing = valid ? store.Find(key, *guid) : nullptr;
  if (!valid || (attributes & ~VariableStore::kAttributeMask) != 0) {
    status = EFI_INVALID_PARAMETER;
  } else if (attributes & (kAuthenticatedAttributes | kHardwareErrorRecord)) {
    status = EFI_UNSUPPORTED;
  } else if (erase) {
    status = existing == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
    if (existing != nullptr) store.Erase(key, *guid);
  } else if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0 || (dataSize > 0 && data == nullptr) ||
             dataSize > kMaxVariableSize) {
    // Runtime access needs boot-service access; so does non-volatile storage.
    status = EFI_INVALID_PARAMETER;
  } else if (existing != nullptr && existing->attributes != stored) {
    // A variable keeps its attributes: a rewrite with others is refused.
    status = EFI_INVALID_PARAMETER;
  } else {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (append && existing != nullptr) {
      if (existing->data.size() + dataSize > kMaxVariableSize) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        existing->data.insert(existing->data.end(), bytes, bytes + dataSize);
      }
    } else if (existing != nullptr) {
      // Rewritten in place: the variable keeps its buffer's room.
      existing->data.assign(bytes, bytes + dataSize);
    } else {
      Variable variable;
      variable.name = key;
      variable.guid = *guid;
      variable.attributes = stored;
      variable.data.assign(bytes, bytes + dataSize);
      store.Put(std::move(variable));
    }
  }
  const size_t shown = dataSize <= kMaxVariableSize && data != nullptr ? dataSize : 0;
  RecordBuilder record = platform_.Log().Add("variable_write");
  record.Str("name", Utf16ToUtf8(name));
  if (guid != nullptr) {
    record.Guid("guid", guid);
  } else {
    record.Name("guid", "");
  }
  record.Hex("attributes", attributes)
      .Uint("size", dataSize)
      .Str("data", BytesToHex(static_cast<const uint8_t *>(data), shown))
      .Hex("status", status);
  return status;
}

void Firmware::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, void *) {
  if (resetSystemReturns) return;
  platform_.EndBoot(EndReason::Reset, ResetTypeName(type), std::nullopt, "ResetSystem");
}

// ---- Configuration table ----

void Firmware::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  bool replaced = false;
  for (EFI_CONFIGURATION_TABLE &entry : configurationTable_) {
    if (SameGuid(entry.VendorGuid, guid)) {
      entry.VendorTable = table;
      replaced = true;
    }
  }
  // A GUID has one entry: adding it again swaps the table pointer and leaves the count unchanged.
  if (!replaced) configurationTable_.push_back({guid, table});
  systemTable_.NumberOfTableEntries = configurationTable_.size();
  // Adding an entry may move the vector's storage, so the pointer is refreshed on every call. The
  // seal follows because count and pointer are part of the sealed table.
  systemTable_.ConfigurationTable = configurationTable_.empty() ? nullptr : configurationTable_.data();
  SealSystemTable(&systemTable_);
}

// ---- Service calls of the driver ----

const std::vector<std::string_view> &Firmware::FaultableServices() {
  // BeginService compares these names as text with the one its caller passes, so the spelling must
  // agree on both sides. ParseFaults rejects names that are not listed.
  static const std::vector<std::string_view> names = {
      "AllocatePool", "FreePool",       "CreateEvent", "CreateEventEx", "SignalEvent",  "CloseEvent",
      "InstallProtocolInterface",       "RegisterProtocolNotify",       "LocateProtocol", "GetVariable",
      "SetVariable",  "ResetSystem"};
  return names;
}

uint64_t &Firmware::CallsOf(const char *service) {
  // The trampolines name each service by one literal; the text decides
  // when two literals of one name are not merged.
  for (ServiceCalls &count : callCounts_) {
    if (count.service == service) return count.calls;
  }
  for (ServiceCalls &count : callCounts_) {
    if (std::strcmp(count.service, service) == 0) return count.calls;
  }
  return callCounts_.emplace_back(ServiceCalls{service, 0}).calls;
}

Firmware::Entry Firmware::BeginService(const char *service, uintptr_t callSite) {
  callSite_ = callSite;
  const uint64_t ordinal = ++CallsOf(service);
  calls_.push_back({service, ordinal});
  // Recorded before the call's cost, so the call's time falls inside it on the timeline.
  Entry entry{platform_.Log().Add("service").Name("service", service).Uint("call", ordinal).Index(), std::nullopt};
  platform_.Cpu().NoteActivity(platform_.Cpu().Rates().service);
  for (const FaultRule &rule : faults_) {
    if (rule.call == ordinal && rule.service == service && (!rule.boot || *rule.boot == platform_.Boot())) {
      entry.fault = rule.status;
      platform_.Log().Amend(entry.record).Bool("fault", true);
      break;
    }
  }
  return entry;
}

// Needs the Entry from the matching BeginService, whose record index ties the status to the right
// call. The status is added before the record is closed.
void Firmware::EndService(const Entry &entry, EFI_STATUS status) {
  platform_.Log().Amend(entry.record).Hex("status", status);
  platform_.Log().Close(entry.record);
}

uint64_t Firmware::CallCount(std::string_view service) const {
  for (const ServiceCalls &count : callCounts_) {
    if (service == count.service) return count.calls;
  }
  return 0;
}

}  // namespace dxesim
