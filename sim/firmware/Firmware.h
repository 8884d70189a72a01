// The firmware of one boot: the UEFI system table with the boot and runtime
// services, the protocol database, events and task priority levels, pool by
// memory type, the variable services on the platform's store, ResetSystem and
// the configuration table.
//
// The tables hold EFIAPI trampolines into the current Platform. A call through
// a table is a service call of the driver: it is counted per service name,
// may be failed by a fault rule, advances the TSC and is traced as kind
// "service". The C++ methods below are the same services for the model's
// other modules: same semantics, no counting, no faults, no service record
// (the records of what they do, protocol_install, event_notify and
// variable_write, are written either way).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "include/UefiServices.h"
#include "sim/firmware/PoolArena.h"
#include "sim/trace/Trace.h"

namespace dxesim {

class Platform;
class ImageSymbols;

// The n-th call (1-based, per boot, per service name) of a service returns
// status without doing the work. boot, when set, restricts the rule to that boot.
struct FaultRule {
  std::string service;
  uint64_t call = 1;
  EFI_STATUS status = 0;
  std::optional<uint32_t> boot;
};

// One service call of the driver, in order: for sweeps that fail each in turn.
struct ServiceCall {
  std::string_view service;  // the service's name, kept by the firmware for the run
  uint64_t ordinal = 0;
};

// Live pool bytes by memory type, a type present while it has any. A boot
// uses two or three types: a short list, emptied for the next boot with its
// room kept.
class PoolBytesByType {
 public:
  // The type's live bytes; throws std::out_of_range when it has none.
  uint64_t at(EFI_MEMORY_TYPE type) const;
  size_t count(EFI_MEMORY_TYPE type) const { return Slot(type) != nullptr ? 1 : 0; }
  bool empty() const { return bytes_.empty(); }
  void Add(EFI_MEMORY_TYPE type, uint64_t bytes);
  // Gone at zero.
  void Subtract(EFI_MEMORY_TYPE type, uint64_t bytes);
  void Clear() { bytes_.clear(); }

 private:
  const std::pair<EFI_MEMORY_TYPE, uint64_t> *Slot(EFI_MEMORY_TYPE type) const;
  std::vector<std::pair<EFI_MEMORY_TYPE, uint64_t>> bytes_;
};

struct PoolStats {
  uint64_t liveAllocations = 0;
  uint64_t liveBytes = 0;
  uint64_t allocations = 0;  // successful AllocatePool calls
  uint64_t badFrees = 0;     // FreePool of a pointer that is not live pool (double or wild)
  PoolBytesByType liveBytesByType;
};

class Firmware {
 public:
  // Names of the services that fault rules may name.
  static const std::vector<std::string_view> &FaultableServices();
  // Pool memory is filled with this byte, as uninitialised memory would be.
  static constexpr uint8_t kPoolFill = 0xAF;
  // Larger variables are refused (EFI_INVALID_PARAMETER), as by a real store.
  static constexpr size_t kMaxVariableSize = 0x10000;

  explicit Firmware(Platform &platform);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;
  // The firmware as it was built, for the next boot: its tables filled and
  // sealed again, no events, protocols, pool or faults, the call log empty;
  // what it allocated for them stays for the next boot's. Every member a
  // boot can change is put back here.
  void Reset();

  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  EFI_HANDLE ImageHandle() const { return imageHandle_; }

  // Boot services.
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  EFI_TPL CurrentTpl() const { return tpl_; }
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                           const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      void *interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);

  // Runtime services.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                         const void *data);
  // Ends the boot as "reset" unless the scenario lets it return.
  void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, void *data);

  // Model side.
  // Signals every event of the group (what the platform does at Ready To Boot).
  void SignalEventGroup(const EFI_GUID &group);
  void AddConfigurationTable(const EFI_GUID &guid, void *table);
  // The first interface installed for the GUID, or null.
  void *FindProtocol(const EFI_GUID &guid) const;
  size_t ProtocolCount(const EFI_GUID &guid) const;
  bool IsEvent(EFI_EVENT event) const;
  // The small number that names an event in the trace (1 for the first of the boot), or 0.
  uint64_t EventId(EFI_EVENT event) const;
  // Adds the "notify" field: the symbol of a notify function in the driver
  // image ("PmRegisterCallBack"), or its address.
  void TraceNotify(RecordBuilder &record, EFI_EVENT_NOTIFY notify);
  size_t OpenEvents() const { return openEvents_; }
  size_t PendingNotifies() const;
  const PoolStats &Pool() const { return pool_; }
  bool IsPool(const void *buffer) const;
  std::optional<EFI_MEMORY_TYPE> PoolType(const void *buffer) const;

  // Fault injection and the call log of the driver's service calls.
  void AddFaults(const std::vector<FaultRule> &rules) { faults_.insert(faults_.end(), rules.begin(), rules.end()); }
  const std::vector<ServiceCall> &Calls() const { return calls_; }
  uint64_t CallCount(std::string_view service) const;
  // When true, ResetSystem records the call and returns.
  bool resetSystemReturns = false;
  // Memory types whose pool is used up: the driver's AllocatePool of them fails.
  std::set<EFI_MEMORY_TYPE> exhaustedPools;

  // Used by the table trampolines (sim/firmware/FirmwareTables.cpp).
  struct Entry {
    size_t record;                    // the service record, to amend with the status
    std::optional<EFI_STATUS> fault;  // set: return this without doing the work
  };
  // service: a name that lives for the run (a literal): the trace and the
  // call log keep the pointer. callSite: the driver's return address (0 when unknown).
  Entry BeginService(const char *service, uintptr_t callSite = 0);
  void EndService(const Entry &entry, EFI_STATUS status);
  Platform &OwnerPlatform() { return platform_; }
  // The driver's return address of the latest service call through the tables.
  uintptr_t CallSite() const { return callSite_; }
  // The event was made by the driver's call of `service` (a literal) at
  // `callSite`: its notify function must be the driver's code when it runs.
  void NoteDriverEvent(EFI_EVENT event, const char *service, uintptr_t callSite);
  // The firmware whose tables the driver is calling now.
  static Firmware &Current();

 private:
  struct Event;
  struct Registration;
  struct Handle;
  void QueueNotify(Event *event);
  void QueueGroup(const EFI_GUID &group);
  void DispatchAbove(EFI_TPL floor);
  Event *FindEvent(EFI_EVENT event) const;
  bool IsDriverCode(EFI_EVENT_NOTIFY notify) const;
  uint64_t &CallsOf(const char *service);
  void BuildTables();
  static std::string NotifyName(const ImageSymbols *image, EFI_EVENT_NOTIFY notify);
  // A live pool buffer.
  struct PoolBuffer {
    void *buffer;
    EFI_MEMORY_TYPE type;
    size_t size;
  };
  std::vector<PoolBuffer>::iterator FindPool(const void *buffer);
  std::vector<PoolBuffer>::const_iterator FindPool(const void *buffer) const;

  Platform &platform_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;
  EFI_HANDLE imageHandle_ = nullptr;
  EFI_TPL tpl_ = TPL_APPLICATION;
  uintptr_t callSite_ = 0;

  // What the protocol database, the events and the pool's bookkeeping are
  // kept in is kept from boot to boot, so that a boot's service calls
  // allocate nothing once the first boots have made room. Events,
  // registrations and handles live in slots, made once and taken again, of
  // which the first *Used_ are this boot's; a closed event's slot is
  // taken again only after the reset (or past thousands in one boot), so
  // its handle stays unknown meanwhile.
  std::vector<std::unique_ptr<Event>> events_;
  size_t eventsUsed_ = 0;
  size_t openEvents_ = 0;
  std::vector<Event *> groupMembers_;
  std::vector<Event *> pending_[TPL_HIGH_LEVEL + 1];
  struct Installed {
    EFI_GUID guid;
    void *interface;
    Handle *handle;
  };
  std::vector<Installed> installed_;
  uint64_t eventSerial_ = 0;
  std::vector<std::unique_ptr<Handle>> handles_;
  size_t handlesUsed_ = 0;
  std::vector<std::unique_ptr<Registration>> registrations_;
  size_t registrationsUsed_ = 0;
  PoolArena arena_;
  // The live pool buffers, by address.
  std::vector<PoolBuffer> allocations_;
  PoolStats pool_;
  // Notify functions' names found so far in the image `namedImage_` (its
  // serial), kept by KeptName.
  struct NotifyNameOf {
    EFI_EVENT_NOTIFY notify;
    const char *name;
  };
  uint64_t namedImage_ = 0;
  std::vector<NotifyNameOf> notifyNames_;
  std::vector<FaultRule> faults_;
  // Calls so far per service name, in the order the services were first
  // called: a boot calls a dozen services, so a scan beats a tree.
  struct ServiceCalls {
    const char *service;
    uint64_t calls;
  };
  std::vector<ServiceCalls> callCounts_;
  std::vector<ServiceCall> calls_;
};

}  // namespace dxesim
