// The whole-boot fuzz targets' path: one driver image per process, refreshed
// for every boot of every input. Each boot must find the state a fresh load
// gives, however the inputs before it left the image, and run as it runs on
// a fresh image of its own (with the shipped image's coverage probes in place:
// block and compare probes, whose flags decide the branches).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/whole_boot/FuzzBoot.h"
#include "tests/support/FreshImageState.h"
#include "tests/support/ReplayableSeed.h"

namespace {

constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr uint32_t kMaxBoots = 3;

// Seeded contents: Setup and the mirror each stored or not, of their record's
// size or not, with a few mirrored bytes made to differ (0xF89..0xFB9 holds
// Setup's mirrored fields).
dxesim::VariableStore RandomStore(std::mt19937_64 &random) {
  dxesim::VariableStore store;
  std::vector<uint8_t> setup(random() % 4 == 0 ? 100 + random() % 200 : kSetupSize);
  std::vector<uint8_t> mirror(random() % 4 == 0 ? 100 + random() % 200 : kMirrorSize);
  for (uint8_t &byte : setup) byte = uint8_t(random());
  for (uint8_t &byte : mirror) byte = uint8_t(random());
  if (random() % 5 != 0) store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
  if (random() % 5 != 0) store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror});
  return store;
}

std::vector<std::string> Kinds(const dxesim::Trace &trace) {
  std::vector<std::string> kinds;
  for (const dxesim::TraceRecord &record : trace.Records()) kinds.push_back(record.kind);
  return kinds;
}

TEST(FuzzPath, EveryBootOfEveryInputStartsFromAFreshLoadAndRunsAsOnAFreshImage) {
  const uint64_t seed = testsupport::ReplayableSeed("FUZZ_PATH_SEED");
  SCOPED_TRACE("FUZZ_PATH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::shared_ptr<dxesim::DriverImage> &image = fuzzboot::ProcessImage();
  // Another copy: the PE loader makes one anew while the process's is in
  // use; the host object needs a file of its own to be mapped twice.
  const std::unique_ptr<dxesim::DriverImage> fresh = image->Kind() == dxesim::ImageKind::Pe
                                                         ? std::make_unique<dxesim::DriverImage>()
                                                         : dxesim::DriverImage::LoadPrivateCopy();
  ASSERT_NE(image->Code().front().base, fresh->Code().front().base);

  int boots = 0;
  for (int input = 0; input < 12; input++) {
    SCOPED_TRACE("input " + std::to_string(input));
    const dxesim::VariableStore initial = RandomStore(random);
    dxesim::VariableStore store = initial;
    fuzzboot::Boots run;
    fuzzboot::RunBoots(run, store, nlohmann::json::object(), kMaxBoots, [&](dxesim::Platform &) {
      testsupport::ExpectAsFresh(*image, *fresh);
      boots++;
    });
    // What the input leaves is what the next one must not see.
    testsupport::Scribble(*image, random);

    // The same boots on a runner with an image of its own.
    dxesim::VariableStore alone = initial;
    dxesim::Trace trace;
    const faultsweep::ComposedPlatform composed = faultsweep::Compose(nlohmann::json::object());
    dxesim::BootRunner runner(alone, composed.scenario, trace);
    runner.onPlatform = composed.extras;
    const std::vector<dxesim::BootOutcome> outcomes = runner.RunUntilQuiet(kMaxBoots);
    ASSERT_EQ(run.outcomes.size(), outcomes.size());
    for (size_t i = 0; i < outcomes.size(); i++) EXPECT_EQ(run.outcomes[i].end.reason, outcomes[i].end.reason);
    EXPECT_EQ(Kinds(*run.trace), Kinds(trace));
    const dxesim::Variable *mirror = store.Find(u"KivSetupSSP", dxesim::kSetupSspVariableGuid);
    const dxesim::Variable *mirrorAlone = alone.Find(u"KivSetupSSP", dxesim::kSetupSspVariableGuid);
    ASSERT_EQ(mirror == nullptr, mirrorAlone == nullptr);
    if (mirror != nullptr) EXPECT_EQ(mirror->data, mirrorAlone->data);
  }
  EXPECT_GE(boots, 12);
  // The image's own blocks were seen (the host image has them only in a
  // fuzzing build): some reached, never more than there are.
  if (image->Kind() == dxesim::ImageKind::Pe) EXPECT_GT(fuzzboot::ImageBlocks(), 1000u);
  if (fuzzboot::ImageBlocks() > 0) EXPECT_GT(fuzzboot::ImageBlocksReached(), 0u);
  EXPECT_LE(fuzzboot::ImageBlocksReached(), fuzzboot::ImageBlocks());
}

}  // namespace
