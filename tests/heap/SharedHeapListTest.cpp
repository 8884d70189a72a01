// Starting the shared heap list (borrowed or own list, publication, the
// install halt) and LocateHeapBuffer.
#include "HeapFixture.h"
#include "sim/modules/SharedHeapPublisher.h"
#include "sim/trace/PlatformGuids.h"

namespace heaptest {
namespace {

using HeapListTest = HeapTest;

// Another module's published list: a node with the same handle as the next
// one but not a heap buffer (a lookup passes it over), then two heap buffers.
dxesim::SharedHeapListDesc OtherModuleList() {
  dxesim::SharedHeapListDesc desc;
  desc.published_by_other_module = true;
  desc.first_word = 2;
  desc.nodes = {Heap(0xA014, std::vector<uint8_t>(8, 0x11)), Heap(0xA014, std::vector<uint8_t>(8, 0x22), 8),
                Heap(0x0042, {0x33, 0x33})};
  desc.nodes[0].signature = 0x48414548;
  return desc;
}

TEST_F(HeapListTest, PublishedListIsBorrowedAndNothingIsImportedOrInstalled) {
  // A warning from LocateProtocol counts as found, like success.
  for (EFI_STATUS status : {EFI_SUCCESS, EFI_WARN_STALE_DATA}) {
    SCOPED_TRACE(status);
    Reload();
    dxesim::SharedHeapPublisher other(OtherModuleList());
    firmware_->PublishHeapList(other.Interface());
    firmware_->Faults = {{"LocateProtocol", testsupport::kEveryCall, status}};
    PlaceHobList({{Heap(0xA014, {1, 2, 3}), Heap(0x7, {4})}});
    StartUp();

    EXPECT_EQ(firmware_->CallsTo("LocateProtocol"), 1);
    EXPECT_EQ(Head(), &other.Interface()->HeapList);
    EXPECT_TRUE(firmware_->Allocations().empty());
    EXPECT_TRUE(firmware_->installs.empty());
    EXPECT_EQ(Instance()->HeapList.ForwardLink, nullptr);  // own list never started

    HEAP_LOCATE_REQUEST request;
    EXPECT_EQ(Locate(0xA014, &request), HEAP_LOCATE_FOUND);
    EXPECT_EQ(request.Buffer, other.NodeData(1));
    EXPECT_EQ(request.Size, 8u);
    EXPECT_EQ(Locate(0x7, &request), HEAP_LOCATE_NOT_FOUND);
    EXPECT_EQ(other.Interface()->FirstWord, 0x2u);
    EXPECT_EQ(CountNodes(&other.Interface()->HeapList), 3u);
  }
}

TEST_F(HeapListTest, OwnListIsCompleteWhenPublished) {
  PlaceHobList({{Heap(0x1, {1}), Heap(0x2, {2}), Heap(0x3, {3})}});
  StartUp();

  ASSERT_EQ(firmware_->installs.size(), 1u);
  const InstalledInterface &install = firmware_->installs[0];
  EXPECT_EQ(install.handle_in, nullptr);  // a new handle
  EXPECT_EQ(std::memcmp(&install.guid, &dxesim::kSharedHeapListProtocolGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(install.interface_type, EFI_NATIVE_INTERFACE);
  EXPECT_EQ(install.interface, Instance());
  EXPECT_EQ(install.nodes_at_install, 3u);
  EXPECT_EQ(Instance()->FirstWord, 1u);
  EXPECT_EQ(Head(), &Instance()->HeapList);
  EXPECT_TRUE(firmware_->halt_codes.empty());
}

// Only EFI_SUCCESS counts: a warning halts as well. Released, the driver keeps
// using its own, unpublished list.
TEST_F(HeapListTest, InstallOtherThanSuccessHaltsAndTheOwnListStaysInUse) {
  for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_WARN_STALE_DATA}) {
    SCOPED_TRACE(status);
    Reload();
    firmware_->Faults = {{"InstallProtocolInterface", testsupport::kEveryCall, status}};
    PlaceHobList({{Heap(0xA014, {9, 8, 7})}});
    StartUp();

    EXPECT_EQ(firmware_->halt_codes, std::vector<UINT32>{0x00070268});
    EXPECT_EQ(Head(), &Instance()->HeapList);
    HEAP_LOCATE_REQUEST request;
    ASSERT_EQ(Locate(0xA014, &request), HEAP_LOCATE_FOUND);
    EXPECT_EQ(request.Size, 3u);
    EXPECT_EQ(static_cast<uint8_t *>(request.Buffer)[0], 9);
  }
}

TEST_F(HeapListTest, LookupFindsTheFirstMatchingHeapBuffer) {
  dxesim::HeapHobDesc not_imported = Heap(0x20, {5, 5});
  not_imported.import_flag = 0;
  PlaceHobList({{Heap(0x10, {0xAA}), Heap(0x10, {0xBB, 0xBB}), not_imported, Heap(0x30, {}),
                 Heap(0xA014, {1, 2, 3, 4})}});
  StartUp();
  ASSERT_EQ(firmware_->Allocations().size(), 4u);
  auto data_of = [this](size_t allocation) {
    return static_cast<uint8_t *>(firmware_->Allocations()[allocation].buffer) + 32;
  };

  struct Case {
    const char *name;
    UINT32 handle;
    UINT32 result;
    UINT32 size;
    void *buffer;
  } cases[] = {
      {"duplicate handle: the first HOB wins", 0x10, HEAP_LOCATE_FOUND, 1, data_of(0)},
      {"not imported", 0x20, HEAP_LOCATE_NOT_FOUND, 0, nullptr},
      {"zero size: just past the node's header", 0x30, HEAP_LOCATE_FOUND, 0, data_of(2)},
      {"last node", 0xA014, HEAP_LOCATE_FOUND, 4, data_of(3)},
      {"unknown handle", 0xA015, HEAP_LOCATE_NOT_FOUND, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HEAP_LOCATE_REQUEST request;
    EXPECT_EQ(Locate(c.handle, &request), c.result);
    EXPECT_EQ(request.Handle, c.handle);
    EXPECT_EQ(request.Size, c.size);
    EXPECT_EQ(request.Buffer, c.buffer);
  }
}

TEST_F(HeapListTest, LookupOnAnEmptyOrMissingListFindsNothing) {
  HEAP_LOCATE_REQUEST request;
  // Before the shared heap list is started there is no list at all.
  EXPECT_EQ(Locate(0xA014, &request), HEAP_LOCATE_NOT_FOUND);
  EXPECT_EQ(request.Buffer, nullptr);
  EXPECT_EQ(request.Size, 0u);

  PlaceHobList({});
  StartUp();
  EXPECT_EQ(Locate(0xA014, &request), HEAP_LOCATE_NOT_FOUND);
  EXPECT_EQ(request.Buffer, nullptr);
  EXPECT_EQ(request.Size, 0u);
}

}  // namespace
}  // namespace heaptest
