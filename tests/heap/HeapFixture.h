// The heap subsystem's part of the shared fake firmware: a configuration
// table that may point at a HOB list, the list another module published,
// pool filled with the heap tests' pattern, and an InstallProtocolInterface
// that records how complete the list was when it became visible. The
// processor releases every halt (as an attached debugger would) and records
// the halt codes shown on port 0x80.
#pragma once

#include <gtest/gtest.h>


#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "sim/image/DriverImage.h"
#include "include/FirmwareContext.h"
#include "sim/trace/PlatformGuids.h"
#include "heap/HeapList.h"
#include "sim/modules/HobList.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"
#include "tests/support/DriverFunction.h"

namespace heaptest {

struct Allocation {
  EFI_MEMORY_TYPE type;
  UINTN size;
  void *buffer;
};

struct InstalledInterface {
  EFI_HANDLE handle_in;
  EFI_GUID guid;
  EFI_INTERFACE_TYPE interface_type;
  void *interface;
  size_t nodes_at_install;  // how complete the list was when it became visible
};

struct FakeFirmware : testsupport::FakeFirmware {
  std::vector<EFI_CONFIGURATION_TABLE> config_table;
  std::vector<InstalledInterface> installs;
  std::vector<UINT32> halt_codes;

  FakeFirmware();

  void PublishConfigTable() {
    SystemTable.NumberOfTableEntries = config_table.size();
    SystemTable.ConfigurationTable = config_table.empty() ? nullptr : config_table.data();
  }
  // The list another module published, which LocateProtocol finds.
  void PublishHeapList(void *interface) { Protocols.emplace_back(dxesim::kSharedHeapListProtocolGuid, interface); }

  // The pool types of every AllocatePool call, failed ones too.
  std::vector<EFI_MEMORY_TYPE> PoolRequests() const {
    std::vector<EFI_MEMORY_TYPE> types;
    for (const testsupport::Call &call : CallsOf("AllocatePool")) types.push_back(EFI_MEMORY_TYPE(call.Value));
    return types;
  }
  // The successful ones, in order.
  std::vector<Allocation> Allocations() const {
    std::vector<Allocation> made;
    for (const testsupport::Call &call : CallsOf("AllocatePool")) {
      if (call.Buffer != nullptr) made.push_back({EFI_MEMORY_TYPE(call.Value), call.Size, call.Buffer});
    }
    return made;
  }
};

inline FakeFirmware &Firmware() { return static_cast<FakeFirmware &>(testsupport::FakeFirmware::Current()); }

size_t CountNodes(const LIST_ENTRY *head);

inline EFI_STATUS EFIAPI FakeInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                      EFI_INTERFACE_TYPE interface_type, void *interface) {
  const auto *instance = static_cast<SHARED_HEAP_LIST_PROTOCOL *>(interface);
  Firmware().installs.push_back({*handle, *protocol, interface_type, interface, CountNodes(&instance->HeapList)});
  const EFI_STATUS status = Firmware().StatusOf("InstallProtocolInterface");
  if (status == EFI_SUCCESS) *handle = reinterpret_cast<EFI_HANDLE>(0x1000);
  return status;
}

inline FakeFirmware::FakeFirmware() {
  PoolFill = 0xA5;
  BootServices.InstallProtocolInterface = FakeInstallProtocolInterface;
  PublishConfigTable();
}

inline size_t CountNodes(const LIST_ENTRY *head) {
  size_t count = 0;
  for (const LIST_ENTRY *entry = head->ForwardLink; entry != head; entry = entry->ForwardLink) count++;
  return count;
}


class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HaltWithCode shows its code as one 32-bit write to port 0x80, right
    // after 0xDEAD on port 0xE0.
    cpu_.onIoWrite = [this](uint16_t port, uint32_t width, uint32_t value) {
      if (port == 0x80 && width == 32) firmware_->halt_codes.push_back(value);
    };
    cpu_.debuggerQuery = [](uint32_t, uint32_t, uint32_t) -> uint16_t { return 1; };  // release every halt
    Reload();
  }

  void TearDown() override { firmware_.reset(); }

  // A fresh image and fresh fakes: one per case of a table-driven test.
  void Reload() {
    firmware_.reset();
    firmware_.emplace();
    hob_list_.reset();

    image_.reset();
    image_.emplace();
    image_->BindCpu(cpu_.Ops());
    firmware_->AttachTables(*image_);
  }

  // Places a HOB list built from `desc` in the configuration table, after an
  // unrelated entry so that the search has to look past it.
  void PlaceHobList(const dxesim::HobListDesc &desc) {
    hob_list_.emplace(dxesim::BuildHobList(desc));
    firmware_->config_table.push_back({dxesim::kDxeSmmReadyToLockProtocolGuid, reinterpret_cast<void *>(0x5000)});
    firmware_->config_table.push_back({dxesim::kHobListGuid, hob_list_->Address()});
    firmware_->PublishConfigTable();
  }

  // Finding the HOB list, then starting the shared heap list, as
  // RunLibraryConstructors runs them.
  void StartUp() {
    DRIVER_FUNCTION(*image_, FindHobList)();
    DRIVER_FUNCTION(*image_, StartSharedHeapList)();
  }

  UINT32 Locate(UINT32 handle, HEAP_LOCATE_REQUEST *request) {
    *request = {handle, 0xFFFFFFFF, reinterpret_cast<void *>(0x1)};
    return DRIVER_FUNCTION(*image_, LocateHeapBuffer)(request, nullptr);
  }

  LIST_ENTRY *Head() { return *image_->Get<LIST_ENTRY *>("mHeapListHead"); }
  SHARED_HEAP_LIST_PROTOCOL *Instance() { return image_->Get<SHARED_HEAP_LIST_PROTOCOL>("mHeapListInstance"); }

  std::optional<dxesim::DriverImage> image_;
  std::optional<FakeFirmware> firmware_;
  testsupport::RecordingCpu cpu_;
  std::optional<dxesim::HobListImage> hob_list_;
};

inline dxesim::HeapHobDesc Heap(UINT32 handle, std::vector<uint8_t> data, uint8_t pool_selector = 0) {
  dxesim::HeapHobDesc hob;
  hob.handle = handle;
  hob.data = std::move(data);
  hob.pool_selector = pool_selector;
  return hob;
}

}  // namespace heaptest
