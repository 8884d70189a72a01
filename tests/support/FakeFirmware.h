// The firmware a unit test hands a freshly loaded driver image: a system
// table, boot services and runtime services in which every slot answers.
//
// The services the driver's folders share are answered here, on the fake's
// own state, as UEFI has them: pool, events (notify functions, protocol
// notifications, event groups), the protocol database, variables and
// ResetSystem. Each call is logged in order (Calls). A folder's tests plug
// their own part in: their peers' protocols (Install), a processor, what a
// reset does (OnResetSystem), a check of every event created
// (OnCreateEvent), names for GUIDs in the log (NameOfGuid), or their own
// function in any slot.
//
// Every other slot answers EFI_UNSUPPORTED, records the call by the
// service's name and fails the running test naming it, instead of crashing
// on a null pointer. No service throws: an event that is not one of the
// fake's open events is EFI_INVALID_PARAMETER, as in firmware.
//
// Faults are injected in one form, a list of rules ("call N of service S
// answers status T"), that each service consults through Fault().
//
// Firmware calls carry no context, so one fake is current at a time: the one
// constructed last.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/UefiServices.h"

namespace dxesim {
class DriverImage;
}

namespace testsupport {

inline constexpr int kEveryCall = 0;

// Call number `call` (from 1; kEveryCall: every call) of `service` answers
// `status`. With an error status a service does nothing else; with a warning
// it does its work and answers the warning. With `noInterface` it answers the
// status but hands back no buffer or interface (a null pointer).
struct FaultRule {
  std::string service;
  int call = kEveryCall;
  EFI_STATUS status = EFI_SUCCESS;
  bool noInterface = false;
};

// One entry of the call log: a firmware service, or what a folder's fake
// adds to the same log (a peer's protocol, a port access).
struct Call {
  std::string Service;        // "GetVariable", "CreateEvent", ..., or the folder's own ("io-out", "Get64")
  std::string Detail;         // shown by CallNames() as "Service(Detail)"
  std::u16string Name;        // variable name
  UINT32 Attributes = 0;      // variable attributes; CreateEvent: the type
  UINTN Size = 0;             // variable size (GetVariable: as asked); CreateEvent: the TPL; AllocatePool: the size
  std::vector<UINT8> Data;    // SetVariable data
  void *Notify = nullptr;     // CreateEvent notify function
  EFI_EVENT Event = nullptr;  // CreateEvent result, the event of RegisterProtocolNotify, SignalEvent, CloseEvent
  void *Buffer = nullptr;     // AllocatePool: the buffer handed back
  UINT16 Port = 0;
  UINT32 Value = 0;           // ResetSystem: the type
  EFI_STATUS Status = EFI_SUCCESS;
};

struct FakeEvent {
  UINT32 Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool InGroup = false;
  EFI_GUID Group{};
  bool Closed = false;
  std::vector<EFI_GUID> Watched;  // protocols registered for notification
};

struct FakeVariable {
  UINT32 Attributes = 7;
  std::vector<UINT8> Data;
};

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);

class FakeFirmware {
 public:
  FakeFirmware();
  virtual ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The fake constructed last and still alive; aborts the test when there is none.
  static FakeFirmware &Current();

  // Points the image's firmware context at these tables.
  void AttachTables(const dxesim::DriverImage &image);

  // Counts one call of `service` and returns the rule that applies to it.
  std::optional<FaultRule> Fault(const std::string &service);
  // The status the rule for this call answers, EFI_SUCCESS without one (counts the call).
  EFI_STATUS StatusOf(const std::string &service);
  // How many calls of `service` have been counted.
  int CallsTo(const std::string &service) const;

  // --- model side: what other modules do ---
  // Installs an interface for `guid` on a handle of its own: every open event
  // registered for it is signalled (its notify runs at once: the driver's code
  // runs below TPL_CALLBACK).
  void Install(const EFI_GUID &guid, void *interface);
  // Signals every open event of the group.
  void SignalGroup(const EFI_GUID &group);
  // An event as the firmware would hand it to a notify function.
  EFI_EVENT NewEvent();
  // The open event `event` names, or null.
  FakeEvent *EventOf(EFI_EVENT event) const;
  // Pool memory owned by the fake, filled with PoolFill.
  UINT8 *Allocate(UINTN size);

  // --- the log ---
  std::vector<Call> CallsOf(const std::string &service) const;
  // Every call as "Service" or "Service(Detail)", in order.
  std::vector<std::string> CallNames() const;
  // The name of a GUID in the log's details (none when not set).
  std::string GuidDetail(const EFI_GUID &guid) const { return NameOfGuid ? NameOfGuid(guid) : std::string(); }

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};

  std::vector<FaultRule> Faults;
  // Services called that no fake answers, by name, in order.
  std::vector<std::string> Unexpected;
  std::vector<Call> Calls;

  std::map<std::u16string, FakeVariable> Variables;  // the driver's variables have distinct names
  std::vector<std::pair<EFI_GUID, void *>> Protocols;
  std::vector<std::unique_ptr<FakeEvent>> Events;  // EFI_EVENT is the FakeEvent's address
  std::vector<void *> Freed;                       // FreePool's arguments, in order
  UINT8 PoolFill = 0xAA;                           // the driver must not rely on cleared pool
  // What a failed AllocatePool leaves in the caller's pointer: anything.
  static inline void *const kFailedPoolBuffer = reinterpret_cast<void *>(0xBAD);

  // --- plug-ins ---
  std::function<std::string(const EFI_GUID &)> NameOfGuid;
  // What ResetSystem does after it is logged; ResetSystem returns when this does.
  std::function<void(EFI_RESET_TYPE)> OnResetSystem;
  // Sees every event created, to check what the folder's code must ask for.
  std::function<void(const FakeEvent &)> OnCreateEvent;

 private:
  std::map<std::string, int> calls_;
  std::vector<std::unique_ptr<UINT8[]>> pool_;
};

}  // namespace testsupport
