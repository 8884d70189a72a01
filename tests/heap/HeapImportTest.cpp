// ImportHeapHobs and AddHeapBufferNode: which HOBs become nodes, in which
// pool, with which bytes, and the walk's handling of malformed lists.
#include "HeapFixture.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/support/DriverFunction.h"

namespace heaptest {
namespace {

using dxesim::EndHobDesc;
using dxesim::HeapHobDesc;
using dxesim::HobListDesc;
using dxesim::OtherHobDesc;

// Feeds HOB lists to the driver through the fake configuration table, runs StartUp and compares
// the resulting linked list, pool requests and halt codes with what each case expects. Most lists
// are built from descriptors, which the small helpers below bend out of shape; one test lays out
// raw bytes instead. Reload replaces the image, the fake firmware and the HOB list, so in a loop
// it has to come before the list is placed or a fault rule is set. The last test calls
// AddHeapBufferNode directly on an empty list.
constexpr EFI_GUID kOtherExtensionName = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Like the helpers after it, this takes the descriptor by value and returns the changed copy, so
// calls can be nested.
HeapHobDesc WithFlag(HeapHobDesc hob, uint8_t flag) {
  hob.import_flag = flag;
  return hob;
}
HeapHobDesc WithSignature(HeapHobDesc hob, uint32_t signature) {
  hob.signature = signature;
  return hob;
}
// Overrides the length in the HOB's generic header, so that it can disagree with the data the HOB
// carries.
HeapHobDesc WithHobLength(HeapHobDesc hob, uint16_t length) {
  hob.hob_length = length;
  return hob;
}
// Overrides the size claimed in the buffer header while the data stays as it is: with kA and 16,
// three bytes are present but sixteen are claimed.
HeapHobDesc WithSize(HeapHobDesc hob, uint32_t size) {
  hob.size = size;
  return hob;
}
OtherHobDesc Other(uint16_t type, uint16_t length) { return OtherHobDesc{type, length, std::nullopt}; }

struct ExpectedNode {
  UINT32 handle;
  std::vector<uint8_t> data;
  EFI_MEMORY_TYPE pool;
};

struct ImportCase {
  const char *name;
  HobListDesc hobs;
  std::vector<ExpectedNode> nodes;
};

const std::vector<uint8_t> kA = {0xA1, 0xA2, 0xA3};
const std::vector<uint8_t> kB = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};

// A heap HOB has its data at offset 40, after 24 bytes of HOB header and name and a 16-byte buffer
// header. With the three bytes of kA, length 43 therefore just fits and 42 does not; a claimed
// size of 16 needs 56 and fails at 48. Length 32 ends inside the buffer header, and a GUID HOB of
// 16 ends inside its name. Those are skipped, whereas a length below 8 ends the walk.
const ImportCase kImportCases[] = {
    {"heap HOBs among other HOBs, in HOB order",
     {{Other(0x0003, 48), Heap(0x10, kA), Other(0x0006, 16),
       OtherHobDesc{EFI_HOB_TYPE_GUID_EXTENSION, 40, kOtherExtensionName}, Heap(0x20, kB, 8)}},
     {{0x10, kA, EfiBootServicesData}, {0x20, kB, EfiRuntimeServicesData}}},
    {"duplicate handles are both imported", {{Heap(0x30, {1, 2}), Heap(0x30, {3, 4, 5, 6})}},
     {{0x30, {1, 2}, EfiBootServicesData}, {0x30, {3, 4, 5, 6}, EfiBootServicesData}}},
    {"only import flag 1 is imported",
     {{WithFlag(Heap(0x41, kA), 0), WithFlag(Heap(0x42, kA), 2), WithFlag(Heap(0x43, kA), 0xFF), Heap(0x44, kA)}},
     {{0x44, kA, EfiBootServicesData}}},
    {"only the signature HEAP is imported",
     {{WithSignature(Heap(0x51, kA), 0x51414548), WithSignature(Heap(0x52, kA), 0x70616568),
       WithSignature(Heap(0x53, kA), 0), Heap(0x54, kA)}},
     {{0x54, kA, EfiBootServicesData}}},
    {"a zero-size buffer gets a bare node", {{Heap(0x60, {})}}, {{0x60, {}, EfiBootServicesData}}},
    {"pool by selector",
     {{Heap(0x70, kA, 0), Heap(0x71, kA, 1), Heap(0x78, kA, 8), Heap(0x79, kA, 9)}},
     {{0x70, kA, EfiBootServicesData},
      {0x71, kA, EfiBootServicesData},
      {0x78, kA, EfiRuntimeServicesData},
      {0x79, kA, EfiBootServicesData}}},
    {"the end marker ends the walk", {{Heap(0x80, kA), EndHobDesc{}, Heap(0x81, kA)}}, {{0x80, kA, EfiBootServicesData}}},
    {"an empty list imports nothing", {{}}, {}},
    {"a list without its end marker stops at the zero HOB after it", {{Heap(0x90, kA)}, false},
     {{0x90, kA, EfiBootServicesData}}},
    // Malformed lists.
    {"HobLength 0 ends the walk", {{Heap(0xA0, kA), Other(0x0003, 0), Heap(0xA1, kA)}}, {{0xA0, kA, EfiBootServicesData}}},
    {"HobLength 7 ends the walk", {{Heap(0xA2, kA), Other(0x0003, 7), Heap(0xA3, kA)}}, {{0xA2, kA, EfiBootServicesData}}},
    {"a heap HOB with HobLength below 8 ends the walk", {{WithHobLength(Heap(0xA4, kA), 4), Heap(0xA5, kA)}}, {}},
    {"a heap HOB too short for its data is passed over",
     {{WithHobLength(WithSize(Heap(0xB0, kA), 16), 48), Heap(0xB1, kA)}}, {{0xB1, kA, EfiBootServicesData}}},
    {"a heap HOB too short for its header is passed over", {{WithHobLength(Heap(0xB2, {}), 32), Heap(0xB3, kA)}},
     {{0xB3, kA, EfiBootServicesData}}},
    {"a heap HOB that ends exactly after its data is imported",
     {{WithHobLength(Heap(0xB4, kA), 43), Heap(0xB5, kB)}},
     {{0xB4, kA, EfiBootServicesData}, {0xB5, kB, EfiBootServicesData}}},
    {"a heap HOB one byte short of its data is passed over",
     {{WithHobLength(Heap(0xB6, kA), 42), Heap(0xB7, kB)}}, {{0xB7, kB, EfiBootServicesData}}},
    {"a GUID HOB too short for its name is passed over",
     {{Other(EFI_HOB_TYPE_GUID_EXTENSION, 16), Heap(0xC0, kA)}}, {{0xC0, kA, EfiBootServicesData}}},
};

using HeapImportTest = HeapTest;

TEST_F(HeapImportTest, ImportsTheRightHobsIntoTheRightNodes) {
  for (const ImportCase &c : kImportCases) {
    SCOPED_TRACE(c.name);
    Reload();
    PlaceHobList(c.hobs);
    StartUp();

    LIST_ENTRY *head = Head();
    ASSERT_EQ(head, &Instance()->HeapList);
    ASSERT_EQ(CountNodes(head), c.nodes.size());
    ASSERT_EQ(firmware_->Allocations().size(), c.nodes.size());
    ASSERT_EQ(firmware_->installs.size(), 1u);
    EXPECT_EQ(firmware_->installs[0].nodes_at_install, c.nodes.size());

    LIST_ENTRY *entry = head->ForwardLink;
    for (size_t i = 0; i < c.nodes.size(); i++, entry = entry->ForwardLink) {
      SCOPED_TRACE(i);
      const ExpectedNode &want = c.nodes[i];
      const Allocation allocation = firmware_->Allocations()[i];
      EXPECT_EQ(static_cast<void *>(entry), allocation.buffer);
      EXPECT_EQ(allocation.type, want.pool);
      EXPECT_EQ(allocation.size, want.data.size() + 32);
      EXPECT_EQ(entry->ForwardLink->BackLink, entry);
      const auto *node = reinterpret_cast<const HEAP_BUFFER_NODE *>(entry);
      EXPECT_EQ(node->Header.Signature, HEAP_BUFFER_SIGNATURE);
      EXPECT_EQ(node->Header.Handle, want.handle);
      EXPECT_EQ(node->Header.Size, want.data.size());
      EXPECT_EQ(node->Header.ImportFlag, 1);
      const auto *data = reinterpret_cast<const uint8_t *>(node + 1);
      EXPECT_EQ(std::vector<uint8_t>(data, data + want.data.size()), want.data);
    }
    EXPECT_EQ(entry, head);
    EXPECT_TRUE(firmware_->halt_codes.empty());
  }
}

// The node's header is a byte-for-byte copy, the two uninterpreted bytes
// included, and the data is copied exactly: nothing past Size is touched.
TEST_F(HeapImportTest, NodeCopiesTheHeaderBytesAndExactlySizeDataBytes) {
  HeapHobDesc hob = Heap(0xA014, {0x10, 0x20, 0x30, 0x40, 0x50}, 8);
  hob.reserved = 0xBEEF;
  PlaceHobList({{hob}});
  StartUp();

  ASSERT_EQ(firmware_->Allocations().size(), 1u);
  const auto *node = static_cast<const uint8_t *>(firmware_->Allocations()[0].buffer);
  const auto *hob_bytes = static_cast<const uint8_t *>(hob_list_->Address());
  EXPECT_EQ(std::memcmp(node + 16, hob_bytes + 24, 16), 0);
  EXPECT_EQ(node[30], 0xEF);
  EXPECT_EQ(node[31], 0xBE);
  EXPECT_EQ(std::memcmp(node + 32, hob_bytes + 40, 5), 0);
}

// Lists laid out byte by byte, where the builder's rounding would hide the
// edge: a walk that misread a bound would find a well-formed heap HOB.
TEST_F(HeapImportTest, WalkStopsAndSkipsExactlyAtItsBounds) {
  const std::vector<uint8_t> heap = dxesim::BuildHobList({{Heap(0xD1, kA)}});  // the HOB, its end marker, 8 zeros
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::vector<UINT32> handles;
  };
  std::vector<uint8_t> seven = {0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00};  // type 3, HobLength 7
  seven.insert(seven.end(), heap.begin(), heap.end());
  std::vector<uint8_t> eight = {0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};  // type 3, HobLength 8
  eight.insert(eight.end(), heap.begin(), heap.end());
  std::vector<uint8_t> not_guid = heap;
  // Only the type changes, so nothing but the type check can reject this HOB; its name, signature
  // and flag still match.
  not_guid[0] = 0x03;  // a resource HOB whose bytes 8..23 happen to be the heap-transfer name
  std::vector<uint8_t> not_guid_then_heap = not_guid;
  // 48 is the 43-byte HOB padded to a multiple of 8. Cutting there removes the end marker, so the
  // walk reaches the second copy.
  not_guid_then_heap.resize(48);  // that HOB, then the heap HOB again
  not_guid_then_heap.insert(not_guid_then_heap.end(), heap.begin(), heap.end());
  const Case cases[] = {
      {"HobLength 7: the walk ends before a heap HOB at offset 7", seven, {}},
      {"HobLength 8: the walk goes on to the heap HOB at offset 8", eight, {0xD1}},
      {"the heap-transfer name in a HOB of type 3 is no heap HOB", not_guid, {}},
      {"only the type-4 HOB of two with the same bytes is imported", not_guid_then_heap, {0xD1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    // The bytes go in as they are, without BuildHobList, so the table entry is also made by hand
    // instead of by PlaceHobList.
    hob_list_.emplace(c.bytes);
    firmware_->config_table.push_back({dxesim::kHobListGuid, hob_list_->Address()});
    firmware_->PublishConfigTable();
    StartUp();
    std::vector<UINT32> handles;
    for (LIST_ENTRY *entry = Head()->ForwardLink; entry != Head(); entry = entry->ForwardLink) {
      handles.push_back(reinterpret_cast<HEAP_BUFFER_NODE *>(entry)->Header.Handle);
    }
    EXPECT_EQ(handles, c.handles);
  }
}

// With no HOB list the driver still publishes its (empty) list.
TEST_F(HeapImportTest, NoHobListGivesAnEmptyPublishedList) {
  firmware_->config_table = {{dxesim::kSharedHeapListProtocolGuid, nullptr}};
  firmware_->PublishConfigTable();
  StartUp();
  EXPECT_TRUE(firmware_->Allocations().empty());
  ASSERT_EQ(firmware_->installs.size(), 1u);
  EXPECT_EQ(Head()->ForwardLink, Head());
  EXPECT_EQ(Head()->BackLink, Head());
}

// Pool failures: the site's halt code, EFI_UNSUPPORTED once released, the HOB
// left out and the walk going on with the next one.
TEST_F(HeapImportTest, PoolFailureHaltsLeavesTheHobOutAndGoesOn) {
  struct Case {
    const char *name;
    uint8_t pool_selector;
    EFI_MEMORY_TYPE failing;
    UINT32 halt_code;
  } cases[] = {
      {"runtime pool", 8, EfiRuntimeServicesData, 0x00070177},
      {"boot-services pool", 0, EfiBootServicesData, 0x00070180},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    firmware_->Faults = {{"AllocatePool", 1, EFI_OUT_OF_RESOURCES}};
    const uint8_t other_selector = c.pool_selector == 8 ? 0 : 8;
    PlaceHobList({{Heap(0x1, kA, c.pool_selector), Heap(0x2, kB, other_selector)}});

    StartUp();

    ASSERT_FALSE(firmware_->PoolRequests().empty());
    EXPECT_EQ(firmware_->PoolRequests().front(), c.failing) << "the failing call asks for the HOB's pool";

    EXPECT_EQ(firmware_->halt_codes, std::vector<UINT32>{c.halt_code});
    ASSERT_EQ(CountNodes(Head()), 1u);
    EXPECT_EQ(reinterpret_cast<HEAP_BUFFER_NODE *>(Head()->ForwardLink)->Header.Handle, 0x2u);
    ASSERT_EQ(firmware_->installs.size(), 1u);
  }
}

TEST_F(HeapImportTest, AddHeapBufferNodeWithoutMemoryReturnsUnsupportedAndLeavesTheList) {
  auto add = DRIVER_FUNCTION(*image_, AddHeapBufferNode);
  StartUp();  // an empty own list
  const HEAP_BUFFER_HEADER header = {HEAP_BUFFER_SIGNATURE, 0x5, 4, 0, 1, {0, 0}};
  struct Case {
    const char *name;
    bool success_without_buffer;
  } cases[] = {{"error status", false}, {"success with a null buffer", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    firmware_->halt_codes.clear();
    firmware_->Calls.clear();
    firmware_->Faults = {c.success_without_buffer
                             ? testsupport::FaultRule{"AllocatePool", testsupport::kEveryCall, EFI_SUCCESS, true}
                             : testsupport::FaultRule{"AllocatePool", testsupport::kEveryCall, EFI_OUT_OF_RESOURCES}};
    void *node = reinterpret_cast<void *>(0x77);
    EXPECT_EQ(add(&header, &node), EFI_UNSUPPORTED);
    EXPECT_EQ(node, reinterpret_cast<void *>(0x77));
    EXPECT_EQ(firmware_->PoolRequests(), std::vector<EFI_MEMORY_TYPE>{EfiBootServicesData});
    EXPECT_EQ(firmware_->halt_codes, std::vector<UINT32>{0x00070180});
    EXPECT_EQ(Head()->ForwardLink, Head());
    EXPECT_EQ(Head()->BackLink, Head());
  }
}

}  // namespace
}  // namespace heaptest
