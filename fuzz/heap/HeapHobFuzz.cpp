// libFuzzer target of the heap import's HOB walk. An input is a sequence of
// HOBs, each:
//   2 bytes   HobType (little-endian)
//   2 bytes   HobLength (little-endian)
//   then      HobLength - 4 bytes of the HOB's body (zero-padded when the
//             input runs out); a HobLength below 8 ends the list there
// The harness adds the end marker and copies the list into an allocation of
// exactly its size, so the walk or a data copy reading beyond it is caught by
// AddressSanitizer. A selector byte names the heap-transfer HOB GUID into
// every GUID-extension HOB whose body starts with 0x01, so the fuzzer reaches
// the import without guessing 16 bytes. Afterwards every node must lie inside
// its HOB: exactly the well-formed heap HOBs become nodes, in order, with
// their headers and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "include/FirmwareContext.h"
#include "sim/trace/PlatformGuids.h"
#include "heap/HeapList.h"

extern "C" {
FIRMWARE_CONTEXT mFirmwareContext;
// Pool never fails here, so no halt site is reached.
BOOLEAN HaltWithCode(UINT32) { __builtin_trap(); }
}

namespace {

std::vector<void *> gPool;

EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size);
  gPool.push_back(*buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FuzzLocateProtocol(EFI_GUID *, void *, void **) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI FuzzInstallProtocolInterface(EFI_HANDLE *, EFI_GUID *, EFI_INTERFACE_TYPE, void *) {
  return EFI_SUCCESS;
}

std::vector<uint8_t> FrameList(const uint8_t *data, size_t size) {
  std::vector<uint8_t> list;
  size_t at = 0;
  while (at + 4 <= size) {
    const uint16_t type = uint16_t(data[at] | data[at + 1] << 8);
    const uint16_t length = uint16_t(data[at + 2] | data[at + 3] << 8);
    const size_t start = list.size();
    list.insert(list.end(), data + at, data + at + 4);
    at += 4;
    if (length < 8) {
      list.resize(start + 8, 0);  // the walk reads the header and stops
      return list;
    }
    const size_t body = std::min<size_t>(length - 4, size - at);
    list.insert(list.end(), data + at, data + at + body);
    at += body;
    list.resize(start + length, 0);
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 24 && list[start + 8] == 0x01) {
      std::memcpy(&list[start + 8], &dxesim::kHeapTransferHobGuid, sizeof(EFI_GUID));
    }
  }
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  list.insert(list.end(), end, end + 8);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> framed = FrameList(data, size);
  std::unique_ptr<uint8_t[]> list(new uint8_t[framed.size()]);
  std::memcpy(list.get(), framed.data(), framed.size());

  EFI_BOOT_SERVICES boot{};
  boot.AllocatePool = FuzzAllocatePool;
  boot.LocateProtocol = FuzzLocateProtocol;
  boot.InstallProtocolInterface = FuzzInstallProtocolInterface;
  EFI_CONFIGURATION_TABLE table = {dxesim::kHobListGuid, list.get()};
  EFI_SYSTEM_TABLE system{};
  system.BootServices = &boot;
  system.NumberOfTableEntries = 1;
  system.ConfigurationTable = &table;
  mFirmwareContext = {nullptr, &system, &boot, nullptr};
  mHobList = nullptr;
  mHeapListHead = nullptr;

  FindHobList();
  StartSharedHeapList();

  // The nodes against the HOBs that should have become nodes, walking the
  // framing the harness itself laid out: exactly those, in order, with their
  // headers and data, and none whose data would reach past its HOB.
  const LIST_ENTRY *head = mHeapListHead;
  const LIST_ENTRY *entry = head->ForwardLink;
  for (size_t at = 0; at + 8 <= framed.size();) {
    const uint8_t *hob = &framed[at];
    const uint16_t type = uint16_t(hob[0] | hob[1] << 8);
    const uint16_t length = uint16_t(hob[2] | hob[3] << 8);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) break;
    HEAP_BUFFER_HEADER header;
    std::memcpy(&header, hob + 24, length >= 40 ? sizeof(header) : 0);
    const bool imported = type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 40 &&
                          std::memcmp(hob + 8, &dxesim::kHeapTransferHobGuid, sizeof(EFI_GUID)) == 0 &&
                          40 + uint64_t(header.Size) <= length && header.Signature == HEAP_BUFFER_SIGNATURE &&
                          header.ImportFlag == 1;
    if (imported) {
      if (entry == head) __builtin_trap();  // a missing node
      const auto *node = reinterpret_cast<const HEAP_BUFFER_NODE *>(entry);
      if (std::memcmp(&node->Header, &header, sizeof(header)) != 0) __builtin_trap();
      if (std::memcmp(node + 1, hob + 40, header.Size) != 0) __builtin_trap();
      entry = entry->ForwardLink;
    }
    at += length;
  }
  if (entry != head) __builtin_trap();  // a node that no HOB accounts for

  for (void *block : gPool) std::free(block);
  gPool.clear();
  return 0;
}
