// The model's HOB list builder: the bytes the driver walks, and clear errors
// for bad scenario descriptions.
#include <gtest/gtest.h>

#include "sim/modules/HobList.h"

namespace {

// Reads a little-endian field byte by byte, so the offset needs no alignment. Indexing is
// unchecked, which is why the tests assert the list's size first: ASSERT_EQ leaves the test when
// it differs.
uint16_t At16(const std::vector<uint8_t> &bytes, size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot land in
// the sign bit of an int.
uint32_t At32(const std::vector<uint8_t> &bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

TEST(HobListBuilder, LaysOutHeapOtherAndEndHobs) {
  const auto scenario = nlohmann::json::parse(R"({"hobs": [
      {"type": "other", "hob_type": 3, "length": 24},
      {"type": "heap", "handle": "0xA014", "pool_selector": 8, "data": "01 02 03"},
      {"type": "heap", "handle": 7, "size": 2, "import": 0, "signature": "HEAQ", "hob_length": 32}]})");
  const auto bytes = dxesim::BuildHobList(dxesim::HobListFromJson(scenario));

  // The first heap HOB needs 8 header + 16 GUID + 16 heap fields + 3 data = 43 bytes, rounded up
  // to 48. The second is cut to its hob_length of 32, so the end marker starts at 24 + 48 + 32 =
  // 104.
  ASSERT_EQ(bytes.size(), 24u + 48u + 32u + 8u + 8u);
  EXPECT_EQ(At16(bytes, 0), 3);
  EXPECT_EQ(At16(bytes, 2), 24);
  // The heap HOB: GUID extension, padded to 8, name, header, data.
  EXPECT_EQ(At16(bytes, 24), 4);
  EXPECT_EQ(At16(bytes, 26), 48);
  EXPECT_EQ(At32(bytes, 32), 0xD97D161Au);
  EXPECT_EQ(At32(bytes, 48), 0x50414548u);
  EXPECT_EQ(At32(bytes, 52), 0xA014u);
  EXPECT_EQ(At32(bytes, 56), 3u);
  EXPECT_EQ(bytes[60], 8);
  EXPECT_EQ(bytes[61], 1);
  EXPECT_EQ(bytes[64], 1);
  EXPECT_EQ(bytes[66], 3);
  // The overridden one keeps only its 32 bytes of the list.
  EXPECT_EQ(At16(bytes, 74), 32);
  // "HEAQ" as a little-endian word: it differs from "HEAP" in the top byte, 0x51 instead of 0x50.
  EXPECT_EQ(At32(bytes, 72 + 24), 0x51414548u);
  EXPECT_EQ(bytes[72 + 37], 0);
  // End marker, then the zero guard.
  EXPECT_EQ(At16(bytes, 104), 0xFFFF);
  EXPECT_EQ(At16(bytes, 106), 8);
  EXPECT_EQ(At32(bytes, 112), 0u);
}

TEST(HobListBuilder, NoEndLeavesOnlyTheZeroGuard) {
  const auto bytes = dxesim::BuildHobList(
      dxesim::HobListFromJson(nlohmann::json::parse(R"({"hobs": [{"type":"end"}], "hob_list_no_end": true})")));
  // The scenario's own end HOB takes 8 bytes and the guard another 8; a marker added by the
  // builder would make it 24.
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(At16(bytes, 0), 0xFFFF);
  EXPECT_EQ(At32(bytes, 8), 0u);
}

TEST(HobListBuilder, BadDescriptionsAreClearErrors) {
  const char *bad[] = {
      R"({"hobs": {}})",
      R"({"hobs": [{"handle": 1}]})",
      R"({"hobs": [{"type": "pci"}]})",
      R"({"hobs": [{"type": "heap"}]})",
      R"({"hobs": [{"type": "heap", "handle": "0xZZ"}]})",
      R"({"hobs": [{"type": "heap", "handle": -1}]})",
      R"({"hobs": [{"type": "heap", "handle": "0x100000000"}]})",
      R"({"hobs": [{"type": "heap", "handle": 1, "data": "123"}]})",
      R"({"hobs": [{"type": "heap", "handle": 1, "data": "xy"}]})",
      R"({"hobs": [{"type": "heap", "handle": 1, "data": "0102", "size": 1}]})",
      R"({"hobs": [{"type": "heap", "handle": 1, "size": 70000}]})",
      R"({"hobs": [{"type": "heap", "handle": 1, "pool_selector": 256}]})",
      R"({"hobs": [{"type": "other", "hob_type": 4, "name": "not-a-guid"}]})",
      R"({"hob_list_no_end": "yes"})",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    // The exception type matters: nlohmann's own parse and type errors do not derive from
    // std::invalid_argument, so one that slips through fails the test.
    EXPECT_THROW(dxesim::HobListFromJson(nlohmann::json::parse(text)), std::invalid_argument);
  }
}

}  // namespace
