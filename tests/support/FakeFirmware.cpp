#include "tests/support/FakeFirmware.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "include/FirmwareContext.h"
#include "sim/image/DriverImage.h"

namespace testsupport {

namespace {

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

constexpr size_t kBootSlots = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
constexpr size_t kRuntimeSlots = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
static_assert(std::size(kBootServiceNames) == kBootSlots, "a name for every boot service slot");
static_assert(std::size(kRuntimeServiceNames) == kRuntimeSlots, "a name for every runtime service slot");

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

template <const std::string_view *Names, size_t... Slots>
constexpr std::array<void *, sizeof...(Slots)> Answers(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void *>(&UnexpectedCall<Names, Slots>)...};
}

template <const std::string_view *Names, size_t Count, typename Table>
void FillSlots(Table &table) {
  static const std::array<void *, Count> answers = Answers<Names>(std::make_index_sequence<Count>());
  void **slots = reinterpret_cast<void **>(reinterpret_cast<char *>(&table) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < Count; i++) slots[i] = answers[i];
}

}  // namespace

FakeFirmware::FakeFirmware() {
  FillSlots<kBootServiceNames, kBootSlots>(BootServices);
  FillSlots<kRuntimeServiceNames, kRuntimeSlots>(RuntimeServices);
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  gCurrent = this;
}

FakeFirmware::~FakeFirmware() {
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
  auto *context = image.Get<FIRMWARE_CONTEXT>("mFirmwareContext");
  context->SystemTable = &SystemTable;
  context->BootServices = &BootServices;
  context->RuntimeServices = &RuntimeServices;
}

std::optional<FaultRule> FakeFirmware::Fault(const std::string &service) {
  const int number = ++calls_[service];
  for (const FaultRule &rule : Faults) {
    if (rule.service == service && (rule.call == kEveryCall || rule.call == number)) return rule;
  }
  return std::nullopt;
}

EFI_STATUS FakeFirmware::StatusOf(const std::string &service) {
  const std::optional<FaultRule> rule = Fault(service);
  return rule ? rule->status : EFI_SUCCESS;
}

int FakeFirmware::CallsTo(const std::string &service) const {
  auto found = calls_.find(service);
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace testsupport
