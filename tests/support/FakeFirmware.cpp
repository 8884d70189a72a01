/*
 * Backs a driver image under test with in-memory UEFI boot and runtime services. Each table slot
 * first gets a default that fails the test, then the modelled services replace theirs. Those
 * functions receive no object argument, so they reach the live fake through one file-wide pointer
 * that the constructor sets; a fake must therefore exist while driver code runs. A modelled call
 * usually builds a log entry, looks up its fault rule, does its work on the fake's events,
 * variables, protocols or pool unless refused, and appends the entry.
 */
#include "tests/support/FakeFirmware.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "include/FirmwareContext.h"
#include "sim/image/DriverImage.h"

namespace testsupport {

namespace {

// Not owning. With two fakes alive the one constructed last answers, and once that one is
// destroyed none is current, even if the older still lives.
FakeFirmware *gCurrent;

// The services of each table after its header, in the order of their slots.
constexpr std::string_view kBootServiceNames[] = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "SetTimer",
    "WaitForEvent",
    "SignalEvent",
    "CloseEvent",
    "CheckEvent",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "Reserved",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "CreateEventEx",
};
constexpr std::string_view kRuntimeServiceNames[] = {
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "ResetSystem",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};

// What follows the header is pointers alone, so the division counts slots: with 8-byte pointers a
// 376-byte boot table less its 24-byte header gives 352 / 8 = 44, the reserved slot included.
constexpr size_t kBootSlots = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
constexpr size_t kRuntimeSlots = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
// The asserts compare counts, not order: two swapped names would still compile and blame the wrong
// service.
static_assert(std::size(kBootServiceNames) == kBootSlots, "a name for every boot service slot");
static_assert(std::size(kRuntimeServiceNames) == kRuntimeSlots, "a name for every runtime service slot");

// Tests gCurrent itself instead of going through Fake(), which aborts when no fake is alive; here
// the call is still reported as a test failure.
void RecordUnexpected(std::string_view name) {
  if (gCurrent != nullptr) gCurrent->Unexpected.emplace_back(name);
  ADD_FAILURE() << "the driver called " << name << ", which no fake of this test answers (EFI_UNSUPPORTED)";
}

// One function a slot, so that the call knows its service. Every argument is
// left alone: under the firmware's calling convention the caller owns them.
template <const std::string_view *Names, size_t Slot>
EFI_STATUS EFIAPI UnexpectedCall() {
  RecordUnexpected(Names[Slot]);
  return EFI_UNSUPPORTED;
}

// Expands to one UnexpectedCall instantiation per index, so element 2 is the function that reports
// Names[2]. The table name and slot must be template arguments because a bare function pointer can
// carry no data.
template <const std::string_view *Names, size_t... Slots>
constexpr std::array<void *, sizeof...(Slots)> Answers(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void *>(&UnexpectedCall<Names, Slots>)...};
}

template <const std::string_view *Names, size_t Count, typename Table>
void FillSlots(Table &table) {
  // Built once per table type; later fakes copy the same pointers.
  static const std::array<void *, Count> answers = Answers<Names>(std::make_index_sequence<Count>());
  void **slots = reinterpret_cast<void **>(reinterpret_cast<char *>(&table) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < Count; i++) slots[i] = answers[i];
}


FakeFirmware &Fake() { return FakeFirmware::Current(); }

void Log(Call call) { Fake().Calls.push_back(std::move(call)); }

// The rule of this call: its status in *status, true when the service does no work.
bool Refused(const std::string &service, EFI_STATUS *status, bool *noInterface = nullptr) {
  // Fault() also counts the call, so a service must come through here once per call or the call
  // numbers in the rules shift.
  const std::optional<FaultRule> rule = Fake().Fault(service);
  *status = rule ? rule->status : EFI_SUCCESS;
  if (noInterface != nullptr) *noInterface = rule && rule->noInterface;
  // A warning status does not refuse: the service does its work and returns the warning. A
  // noInterface rule refuses even when its status is a success.
  return rule && (EFI_ERROR(rule->status) || rule->noInterface);
}

// The driver runs below TPL_CALLBACK: a signalled notify runs at once.
void RunNotify(FakeEvent *event) {
  // The event's address doubles as its EFI_EVENT handle. The event's own TPL plays no part in when
  // the notify runs.
  if (event != nullptr && !event->Closed && event->Notify != nullptr) event->Notify(event, event->Context);
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  Call call{.Service = "AllocatePool", .Detail = std::to_string(type) + "," + std::to_string(size), .Size = size,
            .Value = UINT32(type)};
  bool noInterface = false;
  // A refusal still overwrites the caller's pointer, with null or with the kFailedPoolBuffer
  // marker, while the log entry's Buffer is not set.
  if (Refused(call.Service, &call.Status, &noInterface)) {
    *buffer = noInterface ? nullptr : FakeFirmware::kFailedPoolBuffer;
  } else {
    call.Buffer = *buffer = Fake().Allocate(size);
  }
  Log(call);
  return call.Status;
}

EFI_STATUS EFIAPI FreePoolService(void *buffer) {
  Call call{.Service = "FreePool"};
  // The pointer is noted before the rule is looked up, so a refused free is listed too. The memory
  // itself stays allocated in the fake, and freeing a pointer twice lists it twice.
  Fake().Freed.push_back(buffer);
  Refused(call.Service, &call.Status);
  Log(call);
  return call.Status;
}

EFI_STATUS NewEvent(Call call, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                    const EFI_GUID *group, EFI_EVENT *event) {
  // The log entry has no fields of its own for these: Attributes carries the event type and Size
  // the TPL.
  call.Attributes = type;
  call.Size = tpl;
  call.Notify = reinterpret_cast<void *>(notify);
  // A failed creation leaves the caller's variable as it was.
  if (!Refused(call.Service, &call.Status)) {
    auto created = std::make_unique<FakeEvent>();
    created->Type = type;
    created->Tpl = tpl;
    created->Notify = notify;
    created->Context = context;
    if (group != nullptr) {
      created->Group = *group;
      created->InGroup = true;
    }
    // The hook runs before the event is listed and before the caller has its handle, so EventOf()
    // does not find it yet.
    if (Fake().OnCreateEvent) Fake().OnCreateEvent(*created);
    // The handle stays valid when Events grows, because moving the unique_ptr leaves the event
    // where it is.
    call.Event = *event = created.get();
    Fake().Events.push_back(std::move(created));
  }
  Log(call);
  return call.Status;
}

EFI_STATUS EFIAPI CreateEventService(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                                     EFI_EVENT *event) {
  return NewEvent({.Service = "CreateEvent"}, type, tpl, notify, context, nullptr, event);
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                       const EFI_GUID *group, EFI_EVENT *event) {
  Call call{.Service = "CreateEventEx", .Detail = group != nullptr ? Fake().GuidDetail(*group) : ""};
  return NewEvent(call, type, tpl, notify, const_cast<void *>(context), group, event);
}

// A service given an event that is none of the fake's open ones answers
// EFI_INVALID_PARAMETER; the log shows it.
EFI_STATUS EFIAPI SignalEventService(EFI_EVENT event) {
  Call call{.Service = "SignalEvent", .Event = event};
  FakeEvent *signalled = Fake().EventOf(event);
  // An unknown event returns before Refused(), so it is logged but not counted: after one such
  // call, the next call with an open event is still number 1 for the fault rules.
  if (signalled == nullptr) {
    call.Status = EFI_INVALID_PARAMETER;
    Log(call);
    return call.Status;
  }
  const bool refused = Refused(call.Service, &call.Status);
  // Logged before any notify runs, so that services called by the notify appear after this entry.
  Log(call);
  if (refused) return call.Status;
  // One event of a group signals the whole group.
  if (signalled->InGroup) {
    // The group includes the signalled event, which is why it is not also run on its own.
    Fake().SignalGroup(signalled->Group);
  } else {
    RunNotify(signalled);
  }
  return call.Status;
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT event) {
  Call call{.Service = "CloseEvent", .Event = event};
  FakeEvent *closed = Fake().EventOf(event);
  if (closed == nullptr) {
    call.Status = EFI_INVALID_PARAMETER;
  } else if (!Refused(call.Service, &call.Status)) {
    // Marked, not erased: a notify may close events while Install() or SignalGroup() is walking
    // the list, and their pointers must stay valid.
    closed->Closed = true;
  }
  Log(call);
  return call.Status;
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  Call call{.Service = "RegisterProtocolNotify", .Detail = Fake().GuidDetail(*protocol), .Event = event};
  FakeEvent *watching = Fake().EventOf(event);
  if (watching == nullptr) {
    call.Status = EFI_INVALID_PARAMETER;
  } else if (!Refused(call.Service, &call.Status)) {
    // Interfaces installed earlier do not trigger the event. The registration key handed back is
    // simply the event handle.
    watching->Watched.push_back(*protocol);
    *registration = event;
  }
  Log(call);
  return call.Status;
}

// Finds the first interface installed for the GUID; the registration key is
// not followed (the driver's folders do not pass one).
EFI_STATUS EFIAPI LocateProtocolService(EFI_GUID *protocol, void *, void **interface) {
  Call call{.Service = "LocateProtocol", .Detail = Fake().GuidDetail(*protocol)};
  bool noInterface = false;
  if (Refused(call.Service, &call.Status, &noInterface)) {
    // Without noInterface, a refused call leaves the caller's pointer as it was.
    if (noInterface) *interface = nullptr;
    Log(call);
    return call.Status;
  }
  *interface = nullptr;
  EFI_STATUS status = EFI_NOT_FOUND;
  // In order of installation, so the earliest wins when a GUID was installed twice. If nothing
  // matches, EFI_NOT_FOUND replaces even a warning rule's status.
  for (const auto &[guid, installed] : Fake().Protocols) {
    if (SameGuid(guid, *protocol)) {
      *interface = installed;
      status = call.Status;  // a warning rule's warning
      break;
    }
  }
  call.Status = status;
  Log(call);
  return status;
}

EFI_STATUS EFIAPI GetVariableService(CHAR16 *name, EFI_GUID *, UINT32 *attributes, UINTN *size, void *data) {
  // The vendor GUID is ignored, so a name stands for one variable whatever GUID is passed. The log
  // keeps the buffer size the caller offered, since *size is overwritten below.
  Call call{.Service = "GetVariable", .Name = std::u16string(name), .Size = *size};
  if (!Refused(call.Service, &call.Status)) {
    auto found = Fake().Variables.find(call.Name);
    if (found == Fake().Variables.end()) {
      // With 5 stored bytes and a 2-byte buffer, *size becomes 5 and neither the data nor the
      // attributes are written.
      call.Status = EFI_NOT_FOUND;
    } else if (found->second.Data.size() > *size) {
      *size = found->second.Data.size();
      call.Status = EFI_BUFFER_TOO_SMALL;
    } else {
      *size = found->second.Data.size();
      if (*size != 0) std::memcpy(data, found->second.Data.data(), *size);
      if (attributes != nullptr) *attributes = found->second.Attributes;
    }
  }
  Log(call);
  return call.Status;
}

EFI_STATUS EFIAPI SetVariableService(CHAR16 *name, EFI_GUID *, UINT32 attributes, UINTN size, void *data) {
  Call call{.Service = "SetVariable", .Name = std::u16string(name), .Attributes = attributes, .Size = size};
  // Copied before the rule is looked up, so the log shows the bytes of a refused write as well.
  call.Data.assign(static_cast<UINT8 *>(data), static_cast<UINT8 *>(data) + size);
  // Replaces the whole variable. A write of size 0 leaves an empty variable in the map; it does
  // not delete it.
  if (!Refused(call.Service, &call.Status)) Fake().Variables[call.Name] = FakeVariable{attributes, call.Data};
  Log(call);
  return call.Status;
}

void EFIAPI ResetSystemService(EFI_RESET_TYPE type, EFI_STATUS, UINTN, void *) {
  // No fault rule is looked up, so this call is in the log but not in CallsTo(). It returns to the
  // driver unless the hook prevents that.
  Log({.Service = "ResetSystem", .Value = UINT32(type)});
  if (Fake().OnResetSystem) Fake().OnResetSystem(type);
}

}  // namespace

// EFI_GUID is 16 bytes without padding, so comparing the bytes compares the fields.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

FakeFirmware::FakeFirmware() {
  // The defaults go in first, since FillSlots overwrites every slot, including the modelled ones
  // set below.
  FillSlots<kBootServiceNames, kBootSlots>(BootServices);
  FillSlots<kRuntimeServiceNames, kRuntimeSlots>(RuntimeServices);
  BootServices.AllocatePool = AllocatePoolService;
  BootServices.FreePool = FreePoolService;
  BootServices.CreateEvent = CreateEventService;
  BootServices.CreateEventEx = CreateEventExService;
  BootServices.SignalEvent = SignalEventService;
  BootServices.CloseEvent = CloseEventService;
  BootServices.RegisterProtocolNotify = RegisterProtocolNotifyService;
  BootServices.LocateProtocol = LocateProtocolService;
  RuntimeServices.GetVariable = GetVariableService;
  RuntimeServices.SetVariable = SetVariableService;
  RuntimeServices.ResetSystem = ResetSystemService;
  // The tables point into this object, so it must stay at its address while a driver uses them.
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  gCurrent = this;
}

FakeFirmware::~FakeFirmware() {
  // An older fake that dies after a newer one was constructed must not unset the newer.
  if (gCurrent == this) gCurrent = nullptr;
}

FakeFirmware &FakeFirmware::Current() {
  if (gCurrent == nullptr) {
    ADD_FAILURE() << "a firmware service was called with no fake firmware alive";
    std::abort();
  }
  return *gCurrent;
}

void FakeFirmware::AttachTables(const dxesim::DriverImage &image) {
  // Writes into the image's own global, which keeps these addresses: the fake must outlive the
  // driver's use of them.
  auto *context = image.Get<FIRMWARE_CONTEXT>("mFirmwareContext");
  context->SystemTable = &SystemTable;
  context->BootServices = &BootServices;
  context->RuntimeServices = &RuntimeServices;
}

std::optional<FaultRule> FakeFirmware::Fault(const std::string &service) {
  const int number = ++calls_[service];
  // The first match in list order wins. With a rule for call 2 listed before one for kEveryCall,
  // call 1 gets the second rule and call 2 the first.
  for (const FaultRule &rule : Faults) {
    if (rule.service == service && (rule.call == kEveryCall || rule.call == number)) return rule;
  }
  return std::nullopt;
}

EFI_STATUS FakeFirmware::StatusOf(const std::string &service) {
  const std::optional<FaultRule> rule = Fault(service);
  return rule ? rule->status : EFI_SUCCESS;
}

void FakeFirmware::Install(const EFI_GUID &guid, void *interface) {
  // Added before the notifies run, so that a notify calling LocateProtocol already finds it.
  Protocols.emplace_back(guid, interface);
  // By index: a notify function may create events.
  for (size_t index = 0; index < Events.size(); index++) {
    FakeEvent *event = Events[index].get();
    // An event that registered twice for the GUID runs twice. The size is read anew each round, so
    // registrations made by the notify are seen too.
    for (size_t w = 0; w < event->Watched.size(); w++) {
      if (SameGuid(event->Watched[w], guid)) RunNotify(event);
    }
  }
}

void FakeFirmware::SignalGroup(const EFI_GUID &group) {
  // By index here as well: a notify may add events, and those that join this group are run in the
  // same pass.
  for (size_t index = 0; index < Events.size(); index++) {
    FakeEvent *event = Events[index].get();
    if (event->InGroup && SameGuid(event->Group, group)) RunNotify(event);
  }
}

EFI_EVENT FakeFirmware::NewEvent() {
  // Bypasses the log, the fault rules and OnCreateEvent.
  Events.push_back(std::make_unique<FakeEvent>());
  return Events.back().get();
}

FakeEvent *FakeFirmware::EventOf(EFI_EVENT event) const {
  for (const auto &each : Events) {
    // Compares addresses without following the handle, so any value may be passed. A closed event
    // counts as unknown, which makes a second CloseEvent invalid.
    if (each.get() == event && !each->Closed) return each.get();
  }
  return nullptr;
}

UINT8 *FakeFirmware::Allocate(UINTN size) {
  // A request for 0 bytes still gets a distinct, non-null pointer. The blocks belong to the fake,
  // not to the driver.
  pool_.push_back(std::make_unique<UINT8[]>(size == 0 ? 1 : size));
  std::memset(pool_.back().get(), PoolFill, size);
  return pool_.back().get();
}

std::vector<Call> FakeFirmware::CallsOf(const std::string &service) const {
  std::vector<Call> found;
  for (const Call &call : Calls) {
    if (call.Service == service) found.push_back(call);
  }
  return found;
}

std::vector<std::string> FakeFirmware::CallNames() const {
  std::vector<std::string> names;
  // For example "AllocatePool(4,32)" for 32 bytes of memory type 4, or plain "FreePool" where
  // there is no detail.
  for (const Call &call : Calls) names.push_back(call.Detail.empty() ? call.Service : call.Service + "(" + call.Detail + ")");
  return names;
}

int FakeFirmware::CallsTo(const std::string &service) const {
  // Reads the fault rules' counter, not the log, so calls that never looked up a rule are missing
  // here. find() avoids adding an entry for a service not called.
  auto found = calls_.find(service);
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace testsupport
