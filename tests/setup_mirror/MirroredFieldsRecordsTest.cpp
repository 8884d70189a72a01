// SyncSetupMirror on varied Setup and mirror records against the mirrored
// field list written out in tests/support: every mirror byte the routine
// writes and every byte it must leave alone is compared, on seeded random
// records, so a wrong Setup or mirror offset or a slipped width shows.
//
// The seed is printed with every failure; MIRROR_SEED=<n> replays it.
#include <gtest/gtest.h>

#include <random>

#include "sim/image/DriverImage.h"
#include "FakeFirmware.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/ExpectedMirroredFields.h"
#include "setup_mirror/SetupMirror.h"
#include "tests/support/DriverFunction.h"

namespace mirror_test {
namespace {

using expected::MirroredField;

constexpr int kRecords = 60;

std::vector<uint8_t> RandomBytes(std::mt19937_64 &random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The first byte at which two records differ, or "none".
std::string FirstDifference(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got) {
  if (want.size() != got.size()) return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] != got[i]) {
      char text[80];
      std::snprintf(text, sizeof text, "mirror byte 0x%03zX: expected 0x%02X, written 0x%02X", i, want[i], got[i]);
      return text;
    }
  }
  return "none";
}

class MirroredFieldsRecordsTest : public testing::Test {
 protected:
  // Runs the main routine once on these records; returns the mirror writes.
  std::vector<Call> Sync(const std::vector<uint8_t> &setup, const std::vector<uint8_t> &mirror) {
    fw_ = std::make_unique<FakeFirmware>();
    fw_->Variables[u"Setup"] = Variable{7, setup};
    fw_->Variables[u"KivSetupSSP"] = Variable{7, mirror};
    fw_->Attach(image_);
    EFI_STATUS status = EFI_DEVICE_ERROR;
    fw_->Run([&] { status = DRIVER_FUNCTION(image_, SyncSetupMirror)(nullptr, &fw_->SystemTable); });
    EXPECT_EQ(status, EFI_SUCCESS);
    return fw_->CallsOf("SetVariable");
  }

  dxesim::DriverImage image_;
  std::unique_ptr<FakeFirmware> fw_;
};

// Random records (the list then almost surely differs): the final write is the
// read mirror with the 45 fields and the special option copied, and nothing else.
TEST_F(MirroredFieldsRecordsTest, VariedRecordsChangeExactlyTheListedMirrorBytes) {
  const uint64_t seed = testsupport::ReplayableSeed("MIRROR_SEED");
  SCOPED_TRACE(testing::Message() << "MIRROR_SEED=" << seed);
  std::mt19937_64 random(seed);
  for (int n = 0; n < kRecords; n++) {
    SCOPED_TRACE(testing::Message() << "record " << n);
    std::vector<uint8_t> setup = RandomBytes(random, expected::kSetupSize);
    std::vector<uint8_t> mirror = RandomBytes(random, expected::kMirrorSize);
    // The special option: sometimes in step (also as 3 for a Setup 2), sometimes a Setup 2 to translate.
    switch (random() % 4) {
      case 0: mirror[expected::kSpecialOptionMirror] = setup[expected::kSpecialOptionSetup]; break;
      case 1: setup[expected::kSpecialOptionSetup] = 2; mirror[expected::kSpecialOptionMirror] = 3; break;
      case 2: setup[expected::kSpecialOptionSetup] = 2; break;
      default: break;
    }
    const uint8_t setupSpecial = setup[expected::kSpecialOptionSetup];
    const bool specialDiffers = !expected::SpecialOptionInStep(mirror[expected::kSpecialOptionMirror], setupSpecial);
    std::vector<uint8_t> afterSpecial = mirror;
    if (specialDiffers) afterSpecial[expected::kSpecialOptionMirror] = expected::SpecialOptionStored(setupSpecial);
    const std::vector<uint8_t> final = expected::CopyListedFields(setup, afterSpecial);

    const std::vector<Call> writes = Sync(setup, mirror);
    ASSERT_EQ(writes.size(), specialDiffers ? 2u : 1u);
    if (specialDiffers) EXPECT_EQ(writes[0].Data, afterSpecial) << FirstDifference(afterSpecial, writes[0].Data);
    EXPECT_EQ(writes.back().Data, final) << FirstDifference(final, writes.back().Data);
    for (const Call &write : writes) {
      EXPECT_EQ(write.Attributes, 7u);
      EXPECT_EQ(write.Size, expected::kMirrorSize);
    }
    // The Setup record is only read.
    EXPECT_EQ(fw_->Variables[u"Setup"].Data, setup);
  }
}

// Records in step by the list; then each byte of each entry changed alone in
// Setup, and alone in the mirror: the change is seen (every byte of a field
// takes part in the comparison) and the copy restores exactly that field.
TEST_F(MirroredFieldsRecordsTest, EveryByteOfEveryEntryTakesPartInTheComparison) {
  const uint64_t seed = testsupport::ReplayableSeed("MIRROR_SEED");
  SCOPED_TRACE(testing::Message() << "MIRROR_SEED=" << seed);
  std::mt19937_64 random(seed);
  const std::vector<uint8_t> setup = RandomBytes(random, expected::kSetupSize);
  std::vector<uint8_t> inStep = expected::CopyListedFields(setup, RandomBytes(random, expected::kMirrorSize));
  inStep[expected::kSpecialOptionMirror] = expected::SpecialOptionStored(setup[expected::kSpecialOptionSetup]);

  EXPECT_TRUE(Sync(setup, inStep).empty()) << "records in step are written";

  for (const MirroredField &field : expected::MirroredFields()) {
    for (int byte = 0; byte < field.Width; byte++) {
      SCOPED_TRACE(testing::Message() << "entry " << field.Entry << " byte " << byte);
      const uint8_t flip = static_cast<uint8_t>(1 + random() % 255);
      std::vector<uint8_t> changedSetup = setup;
      changedSetup[field.SetupOffset + byte] ^= flip;
      std::vector<Call> writes = Sync(changedSetup, inStep);
      ASSERT_EQ(writes.size(), 1u) << "a changed Setup byte goes unseen";
      const std::vector<uint8_t> want = expected::CopyListedFields(changedSetup, inStep);
      EXPECT_EQ(writes[0].Data, want) << FirstDifference(want, writes[0].Data);

      std::vector<uint8_t> changedMirror = inStep;
      changedMirror[field.MirrorOffset + byte] ^= flip;
      writes = Sync(setup, changedMirror);
      ASSERT_EQ(writes.size(), 1u) << "a changed mirror byte goes unseen";
      EXPECT_EQ(writes[0].Data, inStep) << FirstDifference(inStep, writes[0].Data);
    }
  }
}

// The transcription against the documentation's own figures.
TEST(ExpectedMirroredFields, AgreesWithTheDocumentedTotals) {
  std::vector<int> mirrorWrites(expected::kMirrorSize), setupReads(expected::kSetupSize);
  for (size_t i = 0; i < expected::MirroredFields().size(); i++) {
    const MirroredField &field = expected::MirroredFields()[i];
    EXPECT_EQ(field.Entry, static_cast<int>(i + 1));
    for (int b = 0; b < field.Width; b++) {
      mirrorWrites[field.MirrorOffset + b]++;
      setupReads[field.SetupOffset + b]++;
    }
  }
  int written = 0;
  for (int count : mirrorWrites) {
    EXPECT_LE(count, 1) << "two entries write one mirror byte";
    written += count;
  }
  EXPECT_EQ(written, 55);
  for (size_t offset = 0; offset < setupReads.size(); offset++) {
    const bool unread = offset < 0xF7F || offset == 0xF9F || offset == 0xFA0 || offset == 0xFA2 ||
                        offset == 0xFA3 || offset == 0xFB2;
    EXPECT_EQ(setupReads[offset] == 0, unread) << "Setup byte " << offset;
  }
  EXPECT_EQ(setupReads[0xFB8], 2) << "entries 43 and 44 share Setup byte 0xFB8";
}

}  // namespace
}  // namespace mirror_test
