// SyncSetupMirror straight from a fresh image against the recording fake:
// the paths (writes, callbacks armed and their order, reset or not), the
// special option, every listed Setup byte alone, and unreadable variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "FakeFirmware.h"
#include "MirrorByteMap.h"
#include "setup_mirror/SetupMirror.h"
#include "tests/support/DriverFunction.h"

namespace mirror_test {
namespace {


// Runs SyncSetupMirror on a Setup record and its mirror held by a fake firmware, then checks the
// variable writes and the sequence of firmware calls. Fresh makes two records in step, a test
// changes bytes in setup_ or mirror_, and Sync stores them, runs the routine and leaves fw_ and
// outcome_ for the checks. That order matters, because Fresh overwrites earlier changes and drops
// the recorded calls. Steps turns the calls into short lines, which the tests compare with lists
// built by Join. The members setup_ and mirror_ keep their state from before the run and so serve
// as the base for expected writes.
std::string Hex(UINT32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The cases of a test share image_, while Fresh replaces the firmware and Sync attaches the new
// one to the image. As fw_ is declared after image_, it is destroyed first.
class SyncSetupMirrorTest : public testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new platform with Setup and the mirror in step, for the next case.
  void Fresh() {
    fw_ = std::make_unique<FakeFirmware>();
    MakeInStep(setup_, mirror_);
    storeSetup_ = storeMirror_ = true;
    mirrorAttributes_ = 7;
  }

  // Stores the variables, runs the main routine once and returns its status.
  EFI_STATUS Sync() {
    // Storing waits until the run, so a test can edit, resize or withhold a record up to this
    // point. A withheld record is absent, which is a different case from one stored empty.
    if (storeSetup_) fw_->Variables[u"Setup"] = Variable{7, setup_};
    if (storeMirror_) fw_->Variables[u"KivSetupSSP"] = Variable{mirrorAttributes_, mirror_};
    fw_->Attach(image_);
    // Starts as an error, so a run that ends before the routine returns does not pass for
    // EFI_SUCCESS.
    EFI_STATUS status = EFI_DEVICE_ERROR;
    outcome_ = fw_->Run([&] { status = DRIVER_FUNCTION(image_, SyncSetupMirror)(nullptr, &fw_->SystemTable); });
    return status;
  }

  // The run as one line per firmware call, with notify functions by name.
  std::vector<std::string> Steps() const {
    // Notify functions are told apart by their address in the image; one that matches neither is
    // shown as other and fails the comparison.
    void *token = image_.Symbol("SetupMirrorTokenCallBack");
    void *pm = image_.Symbol("PmRegisterCallBack");
    std::vector<std::string> steps;
    for (const Call &call : fw_->Calls) {
      std::string step = call.Service;
      if (call.Service == "GetVariable" || call.Service == "SetVariable") {
        step += " " + std::string(call.Name.begin(), call.Name.end());
      } else if (call.Service == "CreateEvent") {
        step += call.Notify == token ? " token" : call.Notify == pm ? " pm" : " other";
      } else if (call.Service == "io-out") {
        step += " " + Hex(call.Port) + "=" + Hex(call.Value);
      }
      // Exactly one line is added per call, in order. FailingServicesDoNotChangeTheCourse relies
      // on this when it uses one index for both the steps and fw_->Calls.
      steps.push_back(step);
    }
    return steps;
  }

  dxesim::DriverImage image_;
  std::unique_ptr<FakeFirmware> fw_;
  std::vector<UINT8> setup_, mirror_;
  bool storeSetup_ = true, storeMirror_ = true;
  UINT32 mirrorAttributes_ = 7;
  Outcome outcome_ = Outcome::Returned;
};

const std::vector<std::string> kReadBoth = {"GetVariable Setup", "GetVariable KivSetupSSP"};
const std::vector<std::string> kArmPm = {"CreateEvent pm", "RegisterProtocolNotify"};
const std::vector<std::string> kArmToken = {"CreateEvent token", "RegisterProtocolNotify"};
// The port write can be seen because the fake's ResetSystem returns; the routine goes on to the
// port and then returns too.
const std::vector<std::string> kWarmReset = {"ResetSystem", "io-out 0xCF9=0x6"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What differs picks the path. The special option alone gives one write and a reset once the pm
// callback is armed. A list difference arms the token callback and does not reset here. When both
// differ there are two writes, and the rest follows the list's path. The pm callback is armed in
// each case, after the token callback where there is one.
TEST_F(SyncSetupMirrorTest, PathsWriteArmAndResetAsTheirCaseRequires) {
  struct Case {
    const char *name;
    void (*change)(std::vector<UINT8> &setup, std::vector<UINT8> &mirror);
    std::vector<std::string> steps;
  };
  const std::vector<std::string> kWrite = {"SetVariable KivSetupSSP"};
  const Case cases[] = {
      {"everything equal", [](auto &, auto &) {}, Join({kReadBoth, kArmPm})},
      {"only the special option differs", [](auto &s, auto &) { s[kSpecialSetup] = 0x04; },
       Join({kReadBoth, kWrite, kArmPm, kWarmReset})},
      {"only the list differs", [](auto &s, auto &) { s[0xF89] ^= 0xFF; },
       Join({kReadBoth, kWrite, kArmToken, kArmPm})},
      {"both differ", [](auto &s, auto &) { s[kSpecialSetup] = 0x04; s[0xFB9] ^= 0x01; },
       Join({kReadBoth, kWrite, kWrite, kArmToken, kArmPm})},
      {"only mirror 0x0D2 differs from its shared source 0xFB8", [](auto &, auto &m) { m[0x0D2] ^= 0x80; },
       Join({kReadBoth, kWrite, kArmToken, kArmPm})},
      {"only the top byte of the dword at mirror 0x18F differs", [](auto &, auto &m) { m[0x192] ^= 0x01; },
       Join({kReadBoth, kWrite, kArmToken, kArmPm})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.change(setup_, mirror_);
    EXPECT_EQ(Sync(), EFI_SUCCESS);
    EXPECT_EQ(outcome_, Outcome::Returned);
    EXPECT_EQ(Steps(), c.steps);
    // Every write is the whole record, attributes 7, and the final one is in step.
    std::vector<UINT8> expected = mirror_;
    // The expected record starts as the stored mirror, so a byte outside the map must come back
    // unchanged. One Setup byte can feed several mirror bytes, as 0xFB8 does, hence the inner
    // loop.
    for (const SetupByteCopies &row : MirrorByteMap()) {
      for (UINT16 m : row.mirror) expected[m] = setup_[row.setup];
    }
    // A plain copy is enough because the cases that change the option set 0x04; a Setup 2 would
    // need translating to 3 here.
    expected[kSpecialMirror] = setup_[kSpecialSetup];
    for (const Call &write : fw_->CallsOf("SetVariable")) {
      EXPECT_EQ(write.Attributes, 7u);
      EXPECT_EQ(write.Size, 1668u);
    }
    // Cases without a write have no last element to compare.
    if (!fw_->CallsOf("SetVariable").empty()) EXPECT_EQ(fw_->CallsOf("SetVariable").back().Data, expected);
  }
}

// Setup 2 is stored as 3, so the first write must be the old mirror with that one byte set to 3
// and without the change at 0xF92. The second write carries both, with the new 0xF92 value at
// mirror 0x18F. There is no reset, because the list differs too.
TEST_F(SyncSetupMirrorTest, BothDifferingFirstWritesTheSpecialOptionAloneThenEverything) {
  setup_[kSpecialSetup] = 0x02;
  setup_[0xF92] ^= 0x10;
  ASSERT_EQ(Sync(), EFI_SUCCESS);
  auto writes = fw_->CallsOf("SetVariable");
  ASSERT_EQ(writes.size(), 2u);
  std::vector<UINT8> first = mirror_;
  first[kSpecialMirror] = 0x03;
  EXPECT_EQ(writes[0].Data, first);
  EXPECT_EQ(writes[1].Data[kSpecialMirror], 0x03);
  EXPECT_EQ(writes[1].Data[0x18F], setup_[0xF92]);
  EXPECT_TRUE(fw_->CallsOf("ResetSystem").empty());
}

// The option is in step when both bytes are equal or when Setup holds 2 and the mirror 3. So
// mirror 2 with Setup 2 is left at 2, while mirror 0 with Setup 2 becomes 3. The translation runs
// one way only: mirror 2 with Setup 3 counts as different and is written as 3.
TEST_F(SyncSetupMirrorTest, SpecialOptionTranslatesTwoToThreeAndNothingElse) {
  struct Case {
    UINT8 mirror, setup;
    bool written;
    UINT8 stored;
  };
  const Case cases[] = {
      {3, 2, false, 3}, {2, 2, false, 2}, {2, 3, true, 3}, {0, 2, true, 3}, {3, 3, false, 3},
      {3, 4, true, 4},  {1, 0, true, 0},  {0xFF, 0x00, true, 0x00},     {0x05, 0x05, false, 0x05},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mirror " << int(c.mirror) << ", Setup " << int(c.setup));
    Fresh();
    mirror_[kSpecialMirror] = c.mirror;
    setup_[kSpecialSetup] = c.setup;
    ASSERT_EQ(Sync(), EFI_SUCCESS);
    auto writes = fw_->CallsOf("SetVariable");
    ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
    EXPECT_EQ(fw_->Variables[u"KivSetupSSP"].Data[kSpecialMirror], c.stored);
    // With the list equal, a changed special option resets at once, after arming the pm callback.
    EXPECT_EQ(Steps(), c.written ? Join({kReadBoth, {"SetVariable KivSetupSSP"}, kArmPm, kWarmReset})
                                 : Join({kReadBoth, kArmPm}));
  }
}

// Each listed Setup byte changed alone moves exactly its mirror bytes; the
// bytes no entry reads move nothing. A wrong offset or width in any of the 45
// entries fails this.
TEST_F(SyncSetupMirrorTest, EachSetupByteAloneMovesExactlyItsMirrorBytes) {
  // The range is 59 bytes, and each needs a row in the map, even if it feeds no mirror byte; a
  // missing row stops the test at the ASSERT below.
  for (UINT16 byte = 0xF7F; byte <= 0xFB9; byte++) {
    SCOPED_TRACE(testing::Message() << "Setup byte 0x" << std::hex << byte);
    const SetupByteCopies *row = nullptr;
    // The pointer is used after this loop, so MirrorByteMap must hand out a lasting table and not
    // a temporary.
    for (const SetupByteCopies &each : MirrorByteMap()) row = each.setup == byte ? &each : row;
    ASSERT_NE(row, nullptr);
    Fresh();
    // XOR with a value other than zero changes the byte whatever it held before.
    setup_[byte] ^= 0xA5;
    ASSERT_EQ(Sync(), EFI_SUCCESS);
    auto writes = fw_->CallsOf("SetVariable");
    // A byte that no entry reads must cause no write at all, not even one with unchanged data.
    if (row->mirror.empty()) {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    std::vector<UINT16> moved;
    // Offsets are collected in rising order, so a row of the map must list its mirror bytes in
    // rising order too, or the vectors would not compare equal.
    for (UINT16 m = 0; m < 1668; m++) {
      if (writes[0].Data[m] != mirror_[m]) moved.push_back(m);
    }
    EXPECT_EQ(moved, row->mirror);
    for (UINT16 m : row->mirror) EXPECT_EQ(writes[0].Data[m], setup_[byte]);
  }
}

// The sizes must match exactly, 4026 bytes for Setup and 1668 for the mirror; one byte more or
// less has the same effect as an absent variable. Setup is read first, and if it is unusable the
// mirror is not read at all. Nothing is written, and the status is still EFI_SUCCESS.
TEST_F(SyncSetupMirrorTest, UnreadableVariablesStopTheComparisonButArmThePmCallBack) {
  struct Case {
    const char *name;
    int setupSize;   // -1: absent
    int mirrorSize;  // -1: absent
    std::vector<std::string> steps;
  };
  const std::vector<std::string> kReadSetup = {"GetVariable Setup"};
  const Case cases[] = {
      {"Setup absent", -1, 1668, Join({kReadSetup, kArmPm})},
      {"Setup one byte short", 4025, 1668, Join({kReadSetup, kArmPm})},
      {"Setup one byte too long", 4027, 1668, Join({kReadSetup, kArmPm})},
      {"Setup empty", 0, 1668, Join({kReadSetup, kArmPm})},
      {"mirror absent", 4026, -1, Join({kReadBoth, kArmPm})},
      {"mirror one byte short", 4026, 1667, Join({kReadBoth, kArmPm})},
      {"mirror of 644 bytes", 4026, 644, Join({kReadBoth, kArmPm})},
      {"mirror one byte too long", 4026, 1669, Join({kReadBoth, kArmPm})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Both the list and the special option differ, so any comparison would write.
    setup_[0xF89] ^= 0xFF;
    // Both edits must come before the resizing below, since a record cut to 0 bytes has no such
    // index.
    setup_[kSpecialSetup] = 0x02;
    storeSetup_ = c.setupSize >= 0;
    storeMirror_ = c.mirrorSize >= 0;
    // The -1 of an absent record would turn into a huge unsigned size, so max makes it 0; the
    // flags above keep it from being stored.
    setup_.resize(std::max(c.setupSize, 0), 0x11);
    mirror_.resize(std::max(c.mirrorSize, 0), 0x22);
    std::vector<UINT8> storedMirror = mirror_;
    ASSERT_EQ(Sync(), EFI_SUCCESS);
    EXPECT_EQ(outcome_, Outcome::Returned);
    EXPECT_EQ(Steps(), c.steps);
    if (storeMirror_) EXPECT_EQ(fw_->Variables[u"KivSetupSSP"].Data, storedMirror);
  }
}

TEST_F(SyncSetupMirrorTest, MirrorIsWrittenBackWholeWithAttributesSeven) {
  // These two bits make 3, so the 7 expected below shows that the attributes written do not follow
  // those stored.
  mirrorAttributes_ = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Without a difference in the list nothing would be written and there would be no attributes to
  // check.
  setup_[0xFAD] ^= 0x01;
  ASSERT_EQ(Sync(), EFI_SUCCESS);
  ASSERT_EQ(fw_->CallsOf("SetVariable").size(), 1u);
  EXPECT_EQ(fw_->Variables[u"KivSetupSSP"].Attributes, 7u);
  EXPECT_EQ(fw_->Variables[u"KivSetupSSP"].Data.size(), 1668u);
}

// Each case makes one numbered call of a service fail, and the routine must still return
// EFI_SUCCESS. When the event for the token callback fails, no notify is registered for it, yet
// the pm callback is armed. A failed variable write does not alter the later steps.
TEST_F(SyncSetupMirrorTest, FailingServicesDoNotChangeTheCourse) {
  struct Case {
    const char *name;
    std::string service;
    int call;
    bool specialDiffers, listDiffers;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> kWrite = {"SetVariable KivSetupSSP"};
  const Case cases[] = {
      // The token callback's event cannot be created: no push, and no reset either.
      {"CreateEvent fails for the token callback", "CreateEvent", 1, true, true,
       Join({kReadBoth, kWrite, kWrite, {"CreateEvent"}, kArmPm})},
      {"CreateEvent fails for the pm callback", "CreateEvent", 1, false, false, Join({kReadBoth, {"CreateEvent"}})},
      {"the special-option write fails, the reset follows", "SetVariable", 1, true, false,
       Join({kReadBoth, kWrite, kArmPm, kWarmReset})},
      {"the list write fails, the token callback is armed", "SetVariable", 1, false, true,
       Join({kReadBoth, kWrite, kArmToken, kArmPm})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Must follow Fresh, which replaces fw_ and would discard the fault.
    fw_->Faults = {{c.service, c.call, EFI_OUT_OF_RESOURCES}};
    if (c.specialDiffers) setup_[kSpecialSetup] = 0x09;
    if (c.listDiffers) setup_[0xF97] ^= 0x40;
    ASSERT_EQ(Sync(), EFI_SUCCESS);
    std::vector<std::string> steps = Steps();
    // A failed CreateEvent is named without its notify function.
    for (size_t i = 0; i < fw_->Calls.size(); i++) {
      if (fw_->Calls[i].Service == "CreateEvent" && EFI_ERROR(fw_->Calls[i].Status)) steps[i] = "CreateEvent";
    }
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace mirror_test
