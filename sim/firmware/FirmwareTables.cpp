#include "sim/firmware/FirmwareTables.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/firmware/Firmware.h"
#include "sim/firmware/VariableStore.h"
#include "sim/platform/ModelEntry.h"
#include "sim/platform/PassedPointers.h"
#include "sim/platform/Platform.h"
#include "sim/trace/GuidNames.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {

// The position in this list is the slot number, so the order must be that of the members of
// EFI_BOOT_SERVICES after its header. "AllocatePages" at index 2 names the stub for the third
// pointer. A swapped pair would still compile and only show up as wrong names in the trace.
constexpr const char *kBootServiceNames[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};
constexpr const char *kRuntimeServiceNames[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};
constexpr size_t kBootSlots = std::size(kBootServiceNames);
constexpr size_t kRuntimeSlots = std::size(kRuntimeServiceNames);
// Ties the number of names to the real table size: a name added or dropped breaks the build
// instead of letting the fill loop write past the table or leave slots unset. Only the count is
// checked, not the order.
static_assert(sizeof(EFI_TABLE_HEADER) + kBootSlots * sizeof(void *) == sizeof(EFI_BOOT_SERVICES));
static_assert(sizeof(EFI_TABLE_HEADER) + kRuntimeSlots * sizeof(void *) == sizeof(EFI_RUNTIME_SERVICES));

template <bool Runtime, size_t Slot>
EFI_STATUS MODEL_ENTRY Unsupported() {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService(Runtime ? kRuntimeServiceNames[Slot] : kBootServiceNames[Slot]);
  fw.EndService(entry, EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// The fold expression expands to one assignment per index, so slots[0] gets Unsupported<Runtime,
// 0>, slots[1] the next, and so on. The caller must pass the first pointer after the header, not
// the start of the table.
template <bool Runtime, size_t... Slots>
void FillUnsupported(void **slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = reinterpret_cast<void *>(&Unsupported<Runtime, Slots>)), ...);
}

Trace &Log() { return Firmware::Current().OwnerPlatform().Log(); }

const char *ProtocolName(const EFI_GUID *guid) {
  const char *name = guid == nullptr ? nullptr : GuidName(*guid);
  return name == nullptr ? "" : name;
}
uint64_t Address(const void *pointer) { return reinterpret_cast<uint64_t>(pointer); }

// ---- The driver's pointers, checked before a service follows them ----
//
// Each trampoline takes its caller's return address, the driver's call site,
// and checks every pointer it is about to follow; at a bad one the boot ends
// as the exception real firmware would have taken there (Platform::EndByDriver).
// Null pointers are left to the services' own rules. Each check is false
// when the boot ended (in a test without a runner, the call then returns).

Platform &Owner() { return Firmware::Current().OwnerPlatform(); }
bool Reads(const char *service, uintptr_t site, const char *what, const void *pointer, size_t size) {
  return PassedReadable(Owner(), service, site, what, pointer, size);
}
bool Writes(const char *service, uintptr_t site, const char *what, void *pointer, size_t size) {
  return PassedWritable(Owner(), service, site, what, pointer, size);
}
bool ReadsName(const char *service, uintptr_t site, const CHAR16 *name) {
  return name == nullptr || ReadableString16(name) ||
         PassedPointerIs(Owner(), service, site, "a name pointer", name, PointerProblem::Unmapped);
}
bool ReadsGuid(const char *service, uintptr_t site, const EFI_GUID *guid) {
  return Reads(service, site, "a GUID pointer", guid, sizeof *guid);
}
uintptr_t CallSite(void *returnAddress) { return reinterpret_cast<uintptr_t>(returnAddress); }

// The names are indexed by the enum value, so type 4 gives "EfiBootServicesData". The cast to
// unsigned turns a negative value into a large one, so a single comparison sends everything
// outside 0 to 14 to "other".
const char *MemoryTypeName(EFI_MEMORY_TYPE type) {
  static constexpr const char *kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",       "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",    "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",         "EfiPersistentMemory"};
  return UINT32(type) < std::size(kNames) ? kNames[type] : "other";
}

// ---- Boot services ----

EFI_TPL MODEL_ENTRY TRaiseTPL(EFI_TPL newTpl) {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("RaiseTPL");
  EFI_TPL old = fw.RaiseTPL(newTpl);
  Log().Amend(entry.record).Uint("tpl", newTpl).Uint("old_tpl", old);
  return old;
}

void MODEL_ENTRY TRestoreTPL(EFI_TPL oldTpl) {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("RestoreTPL");
  Log().Amend(entry.record).Uint("tpl", oldTpl);
  fw.RestoreTPL(oldTpl);
}

EFI_STATUS MODEL_ENTRY TAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("AllocatePool", site);
  Log().Amend(entry.record).Name("memory_type", MemoryTypeName(type)).Uint("size", size);
  if (!entry.fault && !Writes("AllocatePool", site, "a buffer pointer", buffer, sizeof *buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = entry.fault                          ? *entry.fault
                      : fw.exhaustedPools.count(type) != 0 ? EFI_OUT_OF_RESOURCES
                                                           : fw.AllocatePool(type, size, buffer);
  if (!EFI_ERROR(status) && buffer != nullptr) Log().Amend(entry.record).Hex("buffer", Address(*buffer));
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TFreePool(void *buffer) {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("FreePool");
  Log().Amend(entry.record).Hex("buffer", Address(buffer));
  EFI_STATUS status = entry.fault ? *entry.fault : fw.FreePool(buffer);
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("CreateEvent", site);
  RecordBuilder record = Log().Amend(entry.record);
  record.Hex("type", type).Uint("tpl", tpl);
  fw.TraceNotify(record, notify);
  record.Hex("context", Address(context));
  if (!entry.fault && !Writes("CreateEvent", site, "an event pointer", event, sizeof *event)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = entry.fault ? *entry.fault : fw.CreateEvent(type, tpl, notify, context, event);
  if (!EFI_ERROR(status) && !entry.fault && event != nullptr) {
    fw.NoteDriverEvent(*event, "CreateEvent", site);
    Log().Amend(entry.record).Uint("event", fw.EventId(*event));
  }
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                 const EFI_GUID *group, EFI_EVENT *event) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("CreateEventEx", site);
  if (!ReadsGuid("CreateEventEx", site, group)) return EFI_INVALID_PARAMETER;
  RecordBuilder record = Log().Amend(entry.record);
  record.Hex("type", type).Uint("tpl", tpl);
  fw.TraceNotify(record, notify);
  record.Hex("context", Address(context))
      .Guid("group", group)
      .Name("group_name", ProtocolName(group));
  if (!entry.fault && !Writes("CreateEventEx", site, "an event pointer", event, sizeof *event)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = entry.fault ? *entry.fault : fw.CreateEventEx(type, tpl, notify, context, group, event);
  if (!EFI_ERROR(status) && !entry.fault && event != nullptr) {
    fw.NoteDriverEvent(*event, "CreateEventEx", site);
    Log().Amend(entry.record).Uint("event", fw.EventId(*event));
  }
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TSignalEvent(EFI_EVENT event) {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("SignalEvent");
  Log().Amend(entry.record).Uint("event", fw.EventId(event));
  // The status goes in before the notifies run, so it reads in order.
  EFI_STATUS status = entry.fault ? *entry.fault : (fw.IsEvent(event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  fw.EndService(entry, status);
  if (!entry.fault && status == EFI_SUCCESS) fw.SignalEvent(event);
  return status;
}

EFI_STATUS MODEL_ENTRY TCloseEvent(EFI_EVENT event) {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("CloseEvent");
  Log().Amend(entry.record).Uint("event", fw.EventId(event));
  EFI_STATUS status = entry.fault ? *entry.fault : fw.CloseEvent(event);
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                            void *interface) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("InstallProtocolInterface", site);
  if (!ReadsGuid("InstallProtocolInterface", site, protocol)) return EFI_INVALID_PARAMETER;
  Log().Amend(entry.record).Guid("guid", protocol).Name("protocol", ProtocolName(protocol)).Hex(
      "interface", Address(interface));
  if (entry.fault) {
    fw.EndService(entry, *entry.fault);
    return *entry.fault;
  }
  if (!Writes("InstallProtocolInterface", site, "a handle pointer", handle, sizeof *handle)) return EFI_INVALID_PARAMETER;
  // Notifies of the installation run inside; the status is known only after
  // them, so it is amended into this record afterwards.
  EFI_STATUS status = fw.InstallProtocolInterface(handle, protocol, type, interface);
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TRegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("RegisterProtocolNotify", site);
  if (!ReadsGuid("RegisterProtocolNotify", site, protocol)) return EFI_INVALID_PARAMETER;
  Log().Amend(entry.record).Guid("guid", protocol).Name("protocol", ProtocolName(protocol)).Uint(
      "event", fw.EventId(event));
  if (!entry.fault &&
      !Writes("RegisterProtocolNotify", site, "a registration pointer", registration, sizeof *registration)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = entry.fault ? *entry.fault : fw.RegisterProtocolNotify(protocol, event, registration);
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TLocateProtocol(EFI_GUID *protocol, void *registration, void **interface) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("LocateProtocol", site);
  if (!ReadsGuid("LocateProtocol", site, protocol)) return EFI_INVALID_PARAMETER;
  Log().Amend(entry.record).Guid("guid", protocol).Name("protocol", ProtocolName(protocol)).Bool(
      "registration", registration != nullptr);
  if (!entry.fault && !Writes("LocateProtocol", site, "an interface pointer", interface, sizeof *interface)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = entry.fault ? *entry.fault : fw.LocateProtocol(protocol, registration, interface);
  if (!EFI_ERROR(status) && interface != nullptr) Log().Amend(entry.record).Hex("interface", Address(*interface));
  fw.EndService(entry, status);
  return status;
}

// ---- Runtime services ----

EFI_STATUS MODEL_ENTRY TGetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("GetVariable", site);
  if (!ReadsName("GetVariable", site, name) || !ReadsGuid("GetVariable", site, guid) ||
      !Writes("GetVariable", site, "a size pointer", dataSize, sizeof *dataSize)) {
    return EFI_INVALID_PARAMETER;
  }
  Log().Amend(entry.record).Str("name", Utf16ToUtf8(name)).Guid("guid", guid).Uint(
      "size", dataSize != nullptr ? *dataSize : 0);
  if (!entry.fault && name != nullptr && guid != nullptr && dataSize != nullptr) {
    // The data is written only when the variable is there and fits.
    size_t written = 0;
    if (data != nullptr && name[0] != 0) {
      const Variable *variable = fw.OwnerPlatform().Store().Find(name, *guid);
      if (variable != nullptr && variable->data.size() <= *dataSize) written = variable->data.size();
    }
    if (!Writes("GetVariable", site, "a data pointer", data, written) ||
        !Writes("GetVariable", site, "an attributes pointer", attributes, written != 0 ? sizeof *attributes : 0)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  EFI_STATUS status = entry.fault ? *entry.fault : fw.GetVariable(name, guid, attributes, dataSize, data);
  if (!entry.fault && dataSize != nullptr && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)) {
    Log().Amend(entry.record).Uint("size_out", *dataSize);
  }
  fw.EndService(entry, status);
  return status;
}

EFI_STATUS MODEL_ENTRY TSetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN dataSize, void *data) {
  const uintptr_t site = CallSite(__builtin_return_address(0));
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("SetVariable", site);
  if (!ReadsName("SetVariable", site, name) || !ReadsGuid("SetVariable", site, guid)) return EFI_INVALID_PARAMETER;
  Log().Amend(entry.record).Str("name", Utf16ToUtf8(name)).Guid("guid", guid).Hex("attributes", attributes).Uint(
      "size", dataSize);
  // A size the store refuses is refused before the data is read.
  if (!entry.fault && dataSize <= Firmware::kMaxVariableSize &&
      !Reads("SetVariable", site, "a data pointer", data, dataSize)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = entry.fault ? *entry.fault : fw.SetVariable(name, guid, attributes, dataSize, data);
  fw.EndService(entry, status);
  return status;
}

void MODEL_ENTRY TResetSystem(EFI_RESET_TYPE type, EFI_STATUS resetStatus, UINTN dataSize, void *data) {
  Firmware &fw = Firmware::Current();
  Firmware::Entry entry = fw.BeginService("ResetSystem");
  Log().Amend(entry.record).Uint("reset_type", UINT32(type)).Hex("reset_status", resetStatus).Uint("data_size", dataSize);
  if (entry.fault) {
    fw.EndService(entry, *entry.fault);
    return;
  }
  fw.ResetSystem(type, resetStatus, dataSize, data);
  // Only when the scenario lets ResetSystem return.
  fw.EndService(entry, EFI_SUCCESS);
}

// CRC-32 (reflected, polynomial 0xEDB88320) eight bytes at a time: table k
// holds a byte's CRC followed by k zero bytes, so the eight lookups of a
// word add up to the word's CRC (every boot seals its tables anew).
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrc32Tables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t byte = 0; byte < 256; byte++) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    tables[0][byte] = crc;
  }
  for (size_t k = 1; k < 8; k++) {
    for (uint32_t byte = 0; byte < 256; byte++) {
      const uint32_t previous = tables[k - 1][byte];
      tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}
constexpr auto kCrc32Tables = MakeCrc32Tables();

uint32_t Crc32(const void *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  const auto &t = kCrc32Tables;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    word ^= crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
          t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
  }
  for (; i < size; i++) crc = (crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFF];
  return ~crc;
}

// Works for any table that starts with an EFI_TABLE_HEADER named Hdr. Any later change to a field
// makes the CRC stale, so the table must be sealed again after it.
template <typename Table>
void Seal(Table *table, UINT64 signature) {
  table->Hdr.Signature = signature;
  // The major version sits in the upper 16 bits and the minor, times ten, in the lower: 2 and 70
  // give 0x00020046, UEFI 2.7.
  table->Hdr.Revision = (2u << 16) | 70u;
  table->Hdr.HeaderSize = sizeof(Table);
  table->Hdr.Reserved = 0;
  // The checksum covers its own field, which by the UEFI rule counts as zero, so it must be
  // cleared before the sum. With an old value left in, sealing twice would give two different
  // results.
  table->Hdr.CRC32 = 0;
  table->Hdr.CRC32 = Crc32(table, sizeof(Table));
}

}  // namespace

// The stubs go in first and the implemented services replace them; the other way round the stubs
// would wipe them out. To implement a further service, write its trampoline and assign it below,
// and the name lists stay as they are.
void FillServiceTables(EFI_BOOT_SERVICES *boot, EFI_RUNTIME_SERVICES *runtime) {
  FillUnsupported<false>(reinterpret_cast<void **>(reinterpret_cast<char *>(boot) + sizeof(EFI_TABLE_HEADER)),
                         std::make_index_sequence<kBootSlots>());
  FillUnsupported<true>(reinterpret_cast<void **>(reinterpret_cast<char *>(runtime) + sizeof(EFI_TABLE_HEADER)),
                        std::make_index_sequence<kRuntimeSlots>());
  // This slot is a data pointer in UEFI rather than a service, so the stub just written there is
  // taken out again.
  boot->Reserved = nullptr;
  boot->RaiseTPL = TRaiseTPL;
  boot->RestoreTPL = TRestoreTPL;
  boot->AllocatePool = TAllocatePool;
  boot->FreePool = TFreePool;
  boot->CreateEvent = TCreateEvent;
  boot->SignalEvent = TSignalEvent;
  boot->CloseEvent = TCloseEvent;
  boot->InstallProtocolInterface = TInstallProtocolInterface;
  boot->RegisterProtocolNotify = TRegisterProtocolNotify;
  boot->LocateProtocol = TLocateProtocol;
  boot->CreateEventEx = TCreateEventEx;
  runtime->GetVariable = TGetVariable;
  runtime->SetVariable = TSetVariable;
  runtime->ResetSystem = TResetSystem;
}

// The system table holds only pointers to the other two, so its CRC depends on where they are and
// not on what they contain.
void SealTableHeaders(EFI_SYSTEM_TABLE *system) {
  Seal(system->BootServices, EFI_BOOT_SERVICES_SIGNATURE);
  Seal(system->RuntimeServices, EFI_RUNTIME_SERVICES_SIGNATURE);
  SealSystemTable(system);
}

// Separate from the function above so that the system table can be sealed again on its own after
// one of its fields changes.
void SealSystemTable(EFI_SYSTEM_TABLE *system) { Seal(system, EFI_SYSTEM_TABLE_SIGNATURE); }

}  // namespace dxesim
