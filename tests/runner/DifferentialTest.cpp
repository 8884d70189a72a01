// One model, two images, one trace: every example and a set of seeded random
// stores, booted on the host image and on the shipped PE32+ image, give the
// same normalised trace record by record and the same store. A copy of the
// shipped image with one changed byte of code does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/trace/PlatformGuids.h"
#include "sim/runner/BootRunner.h"
#include "sim/image/DriverImage.h"
#include "sim/image/ImageCode.h"
#include "sim/image/PeDriver.h"
#include "sim/trace/Timeline.h"
#include "tests/support/ImageComparison.h"
#include "tests/support/ReplayableSeed.h"

namespace {

namespace fs = std::filesystem;
using dxesim::VariableStore;

const fs::path kImage = SETUP_MIRROR_EFI_PATH;
const std::string kHost = SETUP_MIRROR_HOST_PATH;

std::string Read(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Boots as `dxesim boot` does: `untilQuiet` or one boot.
testsupport::ImageRun BootOn(const std::string &driver, const VariableStore &start, const std::string &scenario,
                             bool untilQuiet) {
  testsupport::ImageRun run;
  VariableStore store = start;
  run.trace.SetClock(dxesim::MachineTscClock);  // records carry the TSC, compared too
  const dxesim::Scenario parsed = dxesim::Scenario::FromText(scenario);
  dxesim::BootRunner runner(store, parsed, run.trace);
  runner.driverPath = driver;
  run.outcomes = untilQuiet ? runner.RunUntilQuiet(10) : runner.Run(1);
  run.storeAfter = store.ToJsonText();
  return run;
}

class DifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
  }
};

TEST_F(DifferentialTest, EveryExampleGivesTheSameTraceAndStoreOnBothImages) {
  size_t examples = 0;
  for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR)) {
    if (!fs::exists(entry.path() / "expect.json")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    examples++;
    const nlohmann::json expect = nlohmann::json::parse(Read(entry.path() / "expect.json"));
    const VariableStore store = VariableStore::Load(
        (fs::path(EXAMPLES_DIR) / "stores" / (expect.at("store").get<std::string>() + ".json")).string());
    const std::string scenario = Read(entry.path() / "scenario.json");
    bool untilQuiet = false;
    for (const auto &argument : expect.at("arguments")) untilQuiet = untilQuiet || argument == "--until-quiet";
    const auto host = BootOn(kHost, store, scenario, untilQuiet);
    const auto efi = BootOn(kImage.string(), store, scenario, untilQuiet);
    EXPECT_EQ(testsupport::FirstDifference(host, efi), "");
    EXPECT_GT(host.trace.Size(), 20u);
  }
  EXPECT_GE(examples, 11u);
}

// Setup and KivSetupSSP of random bytes, or the mirror in step except for a
// few random listed or unlisted bytes; sizes now and then one short.
VariableStore RandomStore(std::mt19937_64 &random) {
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 3);
  std::vector<uint8_t> setup(4026), mirror(1668);
  for (auto &b : setup) b = uint8_t(byte(random));
  for (auto &b : mirror) b = uint8_t(byte(random));
  switch (kind(random)) {
    case 0:  // all random
      break;
    case 1:  // Setup and the mirror of zeros, a few Setup bytes changed
      std::fill(setup.begin(), setup.end(), 0), std::fill(mirror.begin(), mirror.end(), 0);
      for (int i = 0; i < 3; i++) setup[std::uniform_int_distribution<size_t>(0xF00, 4025)(random)] = uint8_t(byte(random));
      break;
    case 2:  // the special option's source set to each of its values
      std::fill(mirror.begin(), mirror.end(), 0);
      setup.assign(4026, 0);
      setup[0x18F] = uint8_t(byte(random) % 4);
      break;
    case 3:  // a short mirror
      mirror.resize(1667);
      break;
  }
  VariableStore store;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror});
  return store;
}

TEST_F(DifferentialTest, TwoHundredSeededRandomStoresGiveTheSameTraceAndStoreOnBothImages) {
  const uint64_t seed = testsupport::ReplayableSeed("DIFFERENTIAL_SEED");
  std::mt19937_64 random(seed);
  const char *scenarios[] = {"{}", R"({"settings": {"DebugPrintEnable": 1}})",
                             R"({"trigger_protocol": {"install_at": ["before_entry", "end_of_boot"]}})"};
  for (int i = 0; i < 200; i++) {
    const VariableStore store = RandomStore(random);
    const char *scenario = scenarios[i % 3];
    const auto host = BootOn(kHost, store, scenario, true);
    const auto efi = BootOn(kImage.string(), store, scenario, true);
    const std::string difference = testsupport::FirstDifference(host, efi);
    ASSERT_EQ(difference, "") << "store " << i << ", scenario " << scenario << " (DIFFERENTIAL_SEED=" << seed << ")";
  }
}

TEST_F(DifferentialTest, AChangedByteOfTheShippedCodeIsSeen) {
  // The copy's PmRegisterCallBack selects another power-management register:
  // the 8-bit immediate 0xBB of its index write becomes 0xBA.
  dxesim::DriverImage original(kImage.string());
  const dxesim::PeImageFile &file = original.Pe()->File();
  const uint32_t begin = file.symbols.at("PmRegisterCallBack");
  std::vector<uint8_t> bytes = file.file.Bytes();
  size_t changed = 0;
  for (uint32_t rva = begin; rva < begin + 0x40 && changed == 0;) {
    const uint8_t *at = file.file.FileBytesAt(rva, 1);
    dxesim::DecodedInstruction d{};
    ASSERT_TRUE(dxesim::DecodeInstruction(at, 15, d));
    for (unsigned op = 0; op < d.instruction.operand_count_visible; op++) {
      if (d.operands[op].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && d.instruction.raw.imm[0].size == 8 &&
          uint8_t(d.operands[op].imm.value.u) == 0xBB) {
        const size_t offset = size_t(at - file.file.Bytes().data()) + d.instruction.raw.imm[0].offset;
        ASSERT_EQ(bytes[offset], 0xBB);
        bytes[offset] = 0xBA;
        changed = offset;
      }
    }
    rva += d.instruction.length;
  }
  ASSERT_NE(changed, 0u) << "PmRegisterCallBack has no immediate 0xBB";
  const fs::path dir = fs::temp_directory_path() / ("differential-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "Changed.efi";
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  fs::copy_file(file.mapPath, dir / "Changed.map");

  VariableStore store;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, std::vector<uint8_t>(4026, 0)});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, std::vector<uint8_t>(1668, 0)});
  const auto host = BootOn(kHost, store, "{}", true);
  EXPECT_EQ(testsupport::FirstDifference(host, BootOn(kImage.string(), store, "{}", true)), "");
  const std::string difference = testsupport::FirstDifference(host, BootOn(copy.string(), store, "{}", true));
  EXPECT_NE(difference, "");
  EXPECT_NE(difference.find("io"), std::string::npos) << difference;
  fs::remove_all(dir);
}

}  // namespace
