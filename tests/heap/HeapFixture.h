// A small fake of the firmware for the heap subsystem: a system table whose
// configuration table may point at a HOB list, and AllocatePool,
// LocateProtocol and InstallProtocolInterface with recorded calls and
// injected failures. The processor releases every halt (as an attached
// debugger would) and records the halt codes shown on port 0x80.
#pragma once

#include <gtest/gtest.h>


#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "sim/runner/DriverImage.h"
#include "include/FirmwareContext.h"
#include "sim/trace/PlatformGuids.h"
#include "heap/HeapList.h"
#include "sim/modules/HobList.h"
#include "tests/support/RecordingCpu.h"

namespace heaptest {

struct Allocation {
  EFI_MEMORY_TYPE type;
  UINTN size;
  void *buffer;
};

struct Install {
  EFI_HANDLE handle_in;
  EFI_GUID guid;
  EFI_INTERFACE_TYPE interface_type;
  void *interface;
  size_t nodes_at_install;  // how complete the list was when it became visible
};

struct FakeFirmware {
  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  std::vector<EFI_CONFIGURATION_TABLE> config_table;

  std::vector<Allocation> allocations;
  std::vector<Install> installs;
  int locate_calls = 0;

  // Failures to inject.
  std::set<EFI_MEMORY_TYPE> failing_pool_types;
  bool pool_success_without_buffer = false;
  EFI_STATUS locate_status = EFI_NOT_FOUND;
  void *located_interface = nullptr;
  EFI_STATUS install_status = EFI_SUCCESS;

  std::vector<UINT32> halt_codes;

  void PublishConfigTable() {
    system_table.NumberOfTableEntries = config_table.size();
    system_table.ConfigurationTable = config_table.empty() ? nullptr : config_table.data();
  }
};

inline FakeFirmware *gFirmware;

size_t CountNodes(const LIST_ENTRY *head);

inline EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (gFirmware->failing_pool_types.count(type) != 0) {
    *buffer = reinterpret_cast<void *>(0xBAD);  // a failing service may leave anything behind
    return EFI_OUT_OF_RESOURCES;
  }
  if (gFirmware->pool_success_without_buffer) {
    *buffer = nullptr;
    return EFI_SUCCESS;
  }
  // Filled with a pattern: the driver must not rely on cleared pool.
  void *memory = std::malloc(size == 0 ? 1 : size);
  std::memset(memory, 0xA5, size);
  gFirmware->allocations.push_back({type, size, memory});
  *buffer = memory;
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *protocol, void *registration, void **interface) {
  gFirmware->locate_calls++;
  EXPECT_EQ(std::memcmp(protocol, &dxesim::kSharedHeapListProtocolGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(registration, nullptr);
  if (!EFI_ERROR(gFirmware->locate_status)) *interface = gFirmware->located_interface;
  return gFirmware->locate_status;
}

inline EFI_STATUS EFIAPI FakeInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                      EFI_INTERFACE_TYPE interface_type, void *interface) {
  const auto *instance = static_cast<SHARED_HEAP_LIST_PROTOCOL *>(interface);
  gFirmware->installs.push_back({*handle, *protocol, interface_type, interface, CountNodes(&instance->HeapList)});
  if (gFirmware->install_status == EFI_SUCCESS) *handle = reinterpret_cast<EFI_HANDLE>(0x1000);
  return gFirmware->install_status;
}


inline size_t CountNodes(const LIST_ENTRY *head) {
  size_t count = 0;
  for (const LIST_ENTRY *entry = head->ForwardLink; entry != head; entry = entry->ForwardLink) count++;
  return count;
}


class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFirmware = &firmware_;
    // HaltWithCode shows its code as one 32-bit write to port 0x80, right
    // after 0xDEAD on port 0xE0.
    cpu_.onIoWrite = [this](uint16_t port, uint32_t width, uint32_t value) {
      if (port == 0x80 && width == 32) firmware_.halt_codes.push_back(value);
    };
    cpu_.debuggerQuery = [](uint32_t, uint32_t, uint32_t) -> uint16_t { return 1; };  // release every halt
    Reload();
  }

  void TearDown() override {
    FreeAllocations();
    gFirmware = nullptr;
  }

  // A fresh image and fresh fakes: one per case of a table-driven test.
  void Reload() {
    FreeAllocations();
    firmware_ = FakeFirmware{};
    firmware_.boot_services.AllocatePool = FakeAllocatePool;
    firmware_.boot_services.LocateProtocol = FakeLocateProtocol;
    firmware_.boot_services.InstallProtocolInterface = FakeInstallProtocolInterface;
    firmware_.system_table.BootServices = &firmware_.boot_services;
    firmware_.PublishConfigTable();
    hob_list_.reset();

    image_.reset();
    image_.emplace();
    image_->BindCpu(cpu_.Ops());
    auto *context = image_->Get<FIRMWARE_CONTEXT>("mFirmwareContext");
    context->SystemTable = &firmware_.system_table;
    context->BootServices = &firmware_.boot_services;
  }

  void FreeAllocations() {
    for (const Allocation &allocation : firmware_.allocations) std::free(allocation.buffer);
    firmware_.allocations.clear();
  }

  // Places a HOB list built from `desc` in the configuration table, after an
  // unrelated entry so that the search has to look past it.
  void PlaceHobList(const dxesim::HobListDesc &desc) {
    hob_list_.emplace(dxesim::BuildHobList(desc));
    firmware_.config_table.push_back({dxesim::kDxeSmmReadyToLockProtocolGuid, reinterpret_cast<void *>(0x5000)});
    firmware_.config_table.push_back({dxesim::kHobListGuid, hob_list_->Address()});
    firmware_.PublishConfigTable();
  }

  // Start-up steps 2 and 3 as RunLibraryConstructors runs them.
  void StartUp() {
    image_->Function<void *(*)()>("FindHobList")();
    image_->Function<void (*)()>("StartSharedHeapList")();
  }

  UINT32 Locate(UINT32 handle, HEAP_LOCATE_REQUEST *request) {
    *request = {handle, 0xFFFFFFFF, reinterpret_cast<void *>(0x1)};
    return image_->Function<UINT32 (*)(HEAP_LOCATE_REQUEST *, void *)>("LocateHeapBuffer")(request, nullptr);
  }

  LIST_ENTRY *Head() { return *image_->Get<LIST_ENTRY *>("mHeapListHead"); }
  SHARED_HEAP_LIST_PROTOCOL *Instance() { return image_->Get<SHARED_HEAP_LIST_PROTOCOL>("mHeapListInstance"); }

  std::optional<dxesim::DriverImage> image_;
  FakeFirmware firmware_;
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
