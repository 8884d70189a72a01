// Rules of the boot and runtime services that the driver never exercises,
// checked as UEFI states them: the model is firmware to any image it runs.
#include <random>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "tests/support/ReplayableSeed.h"

namespace dxesim::test {
namespace {

// Attribute bits as UEFI numbers them.
constexpr UINT32 kNv = 0x01, kBs = 0x02, kRt = 0x04, kAppend = 0x40;
// Task priority levels as UEFI numbers them.
constexpr EFI_TPL kApplication = 4, kCallback = 8, kNotify = 16, kHighLevel = 31;

// A vendor GUID of no variable the platform knows.
EFI_GUID kVendor = {0x5E1F0C2A, 0x9D47, 0x4B31, {0x8A, 0x6E, 0x27, 0xC4, 0x90, 0x13, 0x5B, 0xF8}};
CHAR16 kFresh[] = u"FreshVariable";

using UefiRulesTest = PlatformTest;

TEST_F(UefiRulesTest, SetVariableOnAVariableThatDoesNotExistYet) {
  struct Case {
    const char *what;
    UINT32 attributes;
    size_t size;
    EFI_STATUS status;
    bool created;
    UINT32 stored;  // the attributes GetVariable then reports
  } cases[] = {
      {"non-volatile, boot and runtime access", kNv | kBs | kRt, 9, EFI_SUCCESS, true, kNv | kBs | kRt},
      {"volatile with boot access", kBs, 3, EFI_SUCCESS, true, kBs},
      {"boot and runtime access", kBs | kRt, 1, EFI_SUCCESS, true, kBs | kRt},
      {"runtime access without boot access", kRt, 4, EFI_INVALID_PARAMETER, false, 0},
      {"non-volatile runtime access without boot access", kNv | kRt, 4, EFI_INVALID_PARAMETER, false, 0},
      // No access attributes, or no data, deletes: there is nothing to delete.
      {"non-volatile without access", kNv, 4, EFI_NOT_FOUND, false, 0},
      {"no attributes at all", 0, 4, EFI_NOT_FOUND, false, 0},
      {"no data", kNv | kBs | kRt, 0, EFI_NOT_FOUND, false, 0},
      {"an undefined attribute bit", kNv | kBs | 0x80, 4, EFI_INVALID_PARAMETER, false, 0},
      // An append to nothing creates the variable; the append bit is not kept.
      {"appended to nothing", kNv | kBs | kAppend, 6, EFI_SUCCESS, true, kNv | kBs},
  };
  const uint64_t seed = testsupport::ReplayableSeed("UEFI_RULES_SEED");
  SCOPED_TRACE("UEFI_RULES_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UINT8> data(c.size);
    for (UINT8 &byte : data) byte = UINT8(random());
    EXPECT_EQ(Rt()->SetVariable(kFresh, &kVendor, c.attributes, data.size(), data.data()), c.status);
    UINT32 attributes = 0xFFFFFFFF;
    UINT8 read[16] = {};
    UINTN size = sizeof read;
    const EFI_STATUS found = Rt()->GetVariable(kFresh, &kVendor, &attributes, &size, read);
    if (!c.created) {
      EXPECT_EQ(found, EFI_NOT_FOUND) << "nothing is created";
      continue;
    }
    ASSERT_EQ(found, EFI_SUCCESS);
    EXPECT_EQ(attributes, c.stored);
    EXPECT_EQ(std::vector<UINT8>(read, read + size), data);
    // Deleted again (no data), so the next case starts from nothing.
    EXPECT_EQ(Rt()->SetVariable(kFresh, &kVendor, c.stored, 0, nullptr), EFI_SUCCESS);
  }
  CHAR16 empty[] = u"";
  UINT8 byte = 1;
  EXPECT_EQ(Rt()->SetVariable(empty, &kVendor, kNv | kBs, 1, &byte), EFI_INVALID_PARAMETER) << "an empty name";
  EXPECT_EQ(Rt()->SetVariable(nullptr, &kVendor, kNv | kBs, 1, &byte), EFI_INVALID_PARAMETER) << "no name";
  EXPECT_EQ(Rt()->SetVariable(kFresh, nullptr, kNv | kBs, 1, &byte), EFI_INVALID_PARAMETER) << "no vendor GUID";
  EXPECT_EQ(Rt()->SetVariable(kFresh, &kVendor, kNv | kBs, 1, nullptr), EFI_INVALID_PARAMETER) << "no data";
  EXPECT_TRUE(store.Variables().empty()) << "no refused write left a variable";
}

// GetVariable hands back the attributes both with the data and with the
// size a buffer that is too small needs.
TEST_F(UefiRulesTest, GetVariableReportsTheAttributesAlsoWhenTheBufferIsTooSmall) {
  struct Case {
    UINT32 attributes;
    UINTN buffer;
    EFI_STATUS status;
  } cases[] = {
      {kNv | kBs | kRt, 2, EFI_BUFFER_TOO_SMALL},
      {kBs, 0, EFI_BUFFER_TOO_SMALL},
      {kNv | kBs, 5, EFI_SUCCESS},
  };
  UINT8 data[5] = {0x3C, 0x91, 0x07, 0xE2, 0x5D};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attributes);
    ASSERT_EQ(Rt()->SetVariable(kFresh, &kVendor, c.attributes, sizeof data, data), EFI_SUCCESS);
    UINT8 read[5] = {};
    UINTN size = c.buffer;
    UINT32 attributes = 0xFFFFFFFF;
    EXPECT_EQ(Rt()->GetVariable(kFresh, &kVendor, &attributes, &size, read), c.status);
    EXPECT_EQ(size, sizeof data);
    EXPECT_EQ(attributes, c.attributes);
    ASSERT_EQ(Rt()->SetVariable(kFresh, &kVendor, c.attributes, 0, nullptr), EFI_SUCCESS);
  }
}

// RaiseTPL returns the level it found and never lowers it; RestoreTPL returns
// to a level at or below the current one. A level below the current one
// asked of RaiseTPL (or above it of RestoreTPL) is the caller's error: the
// level stays, so no notify runs at a level it must not.
TEST_F(UefiRulesTest, RaiseTplNeverLowersAndRestoreTplNeverRaises) {
  struct Step {
    bool raise;  // RaiseTPL, else RestoreTPL
    EFI_TPL asked;
    EFI_TPL returned;  // RaiseTPL only
    EFI_TPL after;
  } steps[] = {
      {true, kCallback, kApplication, kCallback},
      {true, kCallback, kCallback, kCallback},  // the same level is allowed
      {true, kNotify, kCallback, kNotify},
      {true, kCallback, kNotify, kNotify},      // below the current level: stays
      {true, kApplication, kNotify, kNotify},
      {false, kHighLevel, 0, kNotify},          // RestoreTPL above the current level: stays
      {true, kHighLevel, kNotify, kHighLevel},
      {false, kCallback, 0, kCallback},
      {true, kApplication, kCallback, kCallback},
      {false, kApplication, 0, kApplication},
  };
  int step = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE("step " + std::to_string(step++));
    if (s.raise) {
      EXPECT_EQ(Bs()->RaiseTPL(s.asked), s.returned);
    } else {
      Bs()->RestoreTPL(s.asked);
    }
    EXPECT_EQ(platform.Fw().CurrentTpl(), s.after);
  }
}

}  // namespace
}  // namespace dxesim::test
