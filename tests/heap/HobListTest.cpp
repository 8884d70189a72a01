// FindHobList: the first HOB list entry of the configuration table, cached
// once found; a table without one is searched again on every call.
#include "HeapFixture.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/support/DriverFunction.h"

namespace heaptest {
namespace {

constexpr EFI_GUID kOtherGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4E}};

void *Address(uintptr_t value) { return reinterpret_cast<void *>(value); }

using HobListLookupTest = HeapTest;

TEST_F(HobListLookupTest, FindsTheFirstHobListEntry) {
  struct Case {
    const char *name;
    std::vector<EFI_CONFIGURATION_TABLE> table;
    void *expected;
  } cases[] = {
      {"empty table", {}, nullptr},
      {"no HOB list; a GUID differing in its last byte", {{kOtherGuid, Address(0x10)}}, nullptr},
      {"only entry", {{dxesim::kHobListGuid, Address(0x20)}}, Address(0x20)},
      {"after others",
       {{kOtherGuid, Address(0x10)}, {dxesim::kSharedHeapListProtocolGuid, Address(0x11)}, {dxesim::kHobListGuid, Address(0x30)}},
       Address(0x30)},
      {"first of two", {{dxesim::kHobListGuid, Address(0x40)}, {dxesim::kHobListGuid, Address(0x50)}}, Address(0x40)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reload();  // each case needs an empty cache
    firmware_->config_table = c.table;
    firmware_->PublishConfigTable();
    EXPECT_EQ(DRIVER_FUNCTION(*image_, FindHobList)(), c.expected);
    EXPECT_EQ(*image_->Get<void *>("mHobList"), c.expected);
  }
}

TEST_F(HobListLookupTest, FoundListIsCachedForGood) {
  auto find = DRIVER_FUNCTION(*image_, FindHobList);
  firmware_->config_table = {{dxesim::kHobListGuid, Address(0x100)}};
  firmware_->PublishConfigTable();
  EXPECT_EQ(find(), Address(0x100));

  // Later changes of the table are not seen: the address is fixed once found.
  firmware_->config_table = {{dxesim::kHobListGuid, Address(0x200)}};
  firmware_->PublishConfigTable();
  EXPECT_EQ(find(), Address(0x100));
  firmware_->SystemTable.NumberOfTableEntries = 0;
  EXPECT_EQ(find(), Address(0x100));
}

TEST_F(HobListLookupTest, MissingListIsSearchedForAgainOnEveryCall) {
  auto find = DRIVER_FUNCTION(*image_, FindHobList);
  firmware_->config_table = {{kOtherGuid, Address(0x10)}};
  firmware_->PublishConfigTable();
  EXPECT_EQ(find(), nullptr);
  EXPECT_EQ(find(), nullptr);
  EXPECT_EQ(*image_->Get<void *>("mHobList"), nullptr);

  // Had the miss been cached, this entry would never be found.
  firmware_->config_table.push_back({dxesim::kHobListGuid, Address(0x300)});
  firmware_->PublishConfigTable();
  EXPECT_EQ(find(), Address(0x300));
}

}  // namespace
}  // namespace heaptest
