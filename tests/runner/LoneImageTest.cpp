// The shipped image alone: a copy of SetupMirrorDxe.efi in a folder of its
// own, without its map and its debug twin, boots every example as the built
// image does, with the same trace, store and ends; only the notify functions
// go unnamed. The machine's devices sit where the platform places them, so
// nothing needs the image's symbols but the scenario's settings, which are
// refused before any boot, naming the missing map.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/image/DriverImage.h"
#include "sim/runner/BootRunner.h"
#include "tests/support/ImageComparison.h"
#include "tests/support/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using dxesim::VariableStore;

const fs::path kImage = SETUP_MIRROR_EFI_PATH;

std::string Read(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

testsupport::ImageRun BootOn(const fs::path &driver, const VariableStore &start, const std::string &scenario) {
  testsupport::ImageRun run;
  VariableStore store = start;
  run.trace.SetClock(dxesim::MachineTscClock);
  const dxesim::Scenario parsed = dxesim::Scenario::FromText(scenario);
  dxesim::BootRunner runner(store, parsed, run.trace);
  runner.driverPath = driver.string();
  run.outcomes = runner.RunUntilQuiet(10);
  run.storeAfter = store.ToJsonText();
  return run;
}

// The boots' normalised records, each notify function (a name with the map,
// an address without it) as "notify=?", the other addresses numbered again
// in the order they first appear.
std::vector<std::string> Records(const testsupport::ImageRun &run) {
  static const std::regex notify("notify=[^ ]*"), address("@[0-9]+");
  std::vector<std::string> lines;
  for (uint32_t boot = 1; boot <= run.outcomes.size(); boot++) {
    std::map<std::string, std::string> names;
    for (const std::string &normalised : testsupport::NormalisedBoot(run.trace, boot)) {
      const std::string line = std::regex_replace(normalised, notify, "notify=?");
      std::string renamed;
      auto from = line.cbegin();
      for (std::sregex_iterator it(line.begin(), line.end(), address), end; it != end; ++it) {
        renamed.append(from, (*it)[0].first);
        renamed += names.emplace(it->str(), "@" + std::to_string(names.size() + 1)).first->second;
        from = (*it)[0].second;
      }
      lines.push_back(renamed.append(from, line.cend()));
    }
  }
  return lines;
}

class LoneImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
    ASSERT_TRUE(fs::exists(fs::path(kImage).replace_extension(".map"))) << "the built image has its map";
    fs::copy_file(kImage, lone_);
  }
  dxesim::test::ScratchDir scratch_{"dxesim-lone-image"};
  const fs::path lone_ = scratch_.Path() / "SetupMirrorDxe.efi";
};

TEST_F(LoneImageTest, BootsEveryScenarioWithoutSettingsAsTheBuiltImageDoes) {
  ASSERT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch_.Path()), {}), std::vector<fs::path>{lone_});
  EXPECT_NE(dxesim::DriverImage::Check(lone_.string()), "") << "the copy has no symbols";
  EXPECT_EQ(dxesim::DriverImage::Check(kImage.string()), "");

  struct Case {
    std::string name, store, scenario;
  };
  std::vector<Case> cases = {
      // A debugger armed by an earlier phase, with a control block it reads
      // back after the boot from the shared heap list.
      {"control block read back", "in-step",
       R"({"debugger": {"dr2": "0x99CC", "control_block": {"buffer_size": 64, "buffered_mode": 1, "text": "ab"}}})"},
      // Devices placed away from their defaults.
      {"devices placed elsewhere", "changed-option",
       R"({"machine": {"devices": {"reset_control_port": "0xCFA", "pm_index_port": "0xC00"}}})"},
  };
  for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR)) {
    if (!fs::exists(entry.path() / "expect.json")) continue;
    const std::string scenario = Read(entry.path() / "scenario.json");
    if (nlohmann::json::parse(scenario).contains("settings")) continue;
    const nlohmann::json expect = nlohmann::json::parse(Read(entry.path() / "expect.json"));
    cases.push_back({entry.path().filename().string(), expect.at("store").get<std::string>(), scenario});
  }
  ASSERT_GE(cases.size(), 10u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const VariableStore store =
        VariableStore::Load((fs::path(EXAMPLES_DIR) / "stores" / (c.store + ".json")).string());
    const auto built = BootOn(kImage, store, c.scenario);
    const auto alone = BootOn(lone_, store, c.scenario);
    ASSERT_EQ(alone.outcomes.size(), built.outcomes.size());
    for (size_t i = 0; i < built.outcomes.size(); i++) {
      EXPECT_EQ(alone.outcomes[i].end.reason, built.outcomes[i].end.reason) << "boot " << i + 1;
      EXPECT_EQ(alone.outcomes[i].entryStatus, built.outcomes[i].entryStatus) << "boot " << i + 1;
    }
    EXPECT_EQ(Records(alone), Records(built));
    EXPECT_EQ(alone.storeAfter, built.storeAfter);
    if (c.name == "control block read back") EXPECT_EQ(alone.trace.OfKind("debugger_block").size(), 1u);
  }
}

TEST_F(LoneImageTest, SettingsWithoutTheMapAreRefusedBeforeAnyBootNamingIt) {
  const fs::path scenario = scratch_.Path() / "scenario.json", store = scratch_.Path() / "store.json",
                 err = scratch_.Path() / "err.txt";
  std::ofstream(scenario) << R"({"settings": {"DebugPrintEnable": 1}})";
  fs::copy_file(fs::path(EXAMPLES_DIR) / "stores" / "in-step.json", store);
  const std::string before = Read(store);
  const std::string command = std::string(DXESIM_BINARY) + " boot --store " + store.string() + " --scenario " +
                              scenario.string() + " --trace " + (scratch_.Path() / "t.jsonl").string() +
                              " --driver " + lone_.string() + " 2>" + err.string() + " >/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string message = Read(err);
  EXPECT_NE(message.find("key 'settings'"), std::string::npos) << message;
  EXPECT_NE(message.find("no map file " + fs::path(lone_).replace_extension(".map").string()), std::string::npos)
      << message;
  EXPECT_EQ(Read(store), before);
  EXPECT_FALSE(fs::exists(scratch_.Path() / "t.jsonl")) << "nothing is written";
}

}  // namespace
