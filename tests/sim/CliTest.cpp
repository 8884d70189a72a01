// The dxesim tool as a user runs it: exit statuses, error messages, and the
// store file left whole after every failure.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/DxesimRun.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

using Result = ToolResult;

// Gives each test its own scratch directory and runs the built tool on files in it. Tests write
// their input with File, start the tool with Run, and compare the store through Read before and
// after.
class CliTest : public ::testing::Test {
 protected:

  Result Run(const std::string &arguments) { return RunDxesim(DXESIM_BINARY, arguments); }
  // Replaces a file of the same name. The unnamed stream closes at the end of its statement, so
  // the tool finds the full text.
  std::string File(const std::string &name, const std::string &text) {
    std::string path = (dir / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // A file that can't be opened reads as an empty string, the same as an empty file.
  static std::string Read(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // dir takes its path from scratch_, so this order of the two must stay.
  ScratchDir scratch_{"dxesim-cli"};
  const fs::path dir = scratch_.Path();
};

// Setup holds three bytes, 00 01 02, so its valid offsets are 0x0 to 0x2. The tests for reading
// and writing past the end depend on that length.
constexpr const char *kGoodStore =
    R"({"variables": [{"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 7, "data": "000102"}]})";

TEST_F(CliTest, BadArgumentsAndBadFilesExitWithTwoNameTheProblemAndTouchNothing) {
  const std::string store = File("store.json", kGoodStore);
  const std::string before = Read(store);
  const std::string absent = (dir / "new.json").string();
  const std::string badScenario = File("bad-scenario.json", R"({"machine": {"msrs": {}}, "trigger": {}})");
  const std::string badStore = File("bad-store.json", R"({"variables": [{"name": "Setup", "guid": "x"}]})");
  struct Case {
    std::string arguments;
    std::vector<std::string> mentions;
  } cases[] = {
      {"", {"a command is needed (boot, demo, var, debug)"}},
      {"boot", {"--store"}},
      {"boot --store " + absent + " --boots 2 --until-quiet", {"excludes"}},
      {"boot --store " + absent + " --scenario " + badScenario, {badScenario, "'trigger'", "unknown key"}},
      {"boot --store " + absent + " --scenario " + (dir / "none.json").string(), {"none.json", "cannot open"}},
      {"boot --store " + badStore, {badStore, "variables[0].guid"}},
      {"var set --store " + store + " Setup 0x3=0x01", {"past the end", "3 bytes"}},
      {"var set --store " + store + " Setup 0x1=0x100", {"0x1=0x100"}},
      {"var set --store " + store + " Setup 0x1", {"OFFSET=0xNN"}},
      {"var show --store " + store + " Other", {"Other", "no such variable"}},
      {"var show --store " + store + " Setup --range 0x2:2", {"past the end"}},
  };
  for (const Case &c : cases) {
    Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 2) << c.arguments << "\n" << result.output;
    for (const std::string &text : c.mentions) {
      EXPECT_NE(result.output.find(text), std::string::npos) << c.arguments << "\n" << result.output;
    }
    EXPECT_EQ(Read(store), before) << c.arguments;
    EXPECT_FALSE(fs::exists(absent)) << c.arguments << ": nothing ran, no store written";
  }
}

TEST_F(CliTest, HelpForEveryCommandExitsWithZero) {
  for (const char *command : {"--help", "boot --help", "demo --help", "var --help", "var set --help",
                              "var show --help", "var list --help"}) {
    Result result = Run(command);
    EXPECT_EQ(result.status, 0) << command;
    EXPECT_NE(result.output.find("Usage:"), std::string::npos) << command;
  }
  // Holds the help text to the exit status it documents for a run that ended in a reset.
  EXPECT_NE(Run("boot --help").output.find("10 it ended in a reset"), std::string::npos);
}

TEST_F(CliTest, VarSetChangesOnlyTheNamedBytes) {
  const std::string store = File("store.json", kGoodStore);
  Result set = Run("var set --store " + store + " Setup 0x1=0xAB 0x2=hex:CD");
  ASSERT_EQ(set.status, 0) << set.output;
  Result show = Run("var show --store " + store + " Setup");
  EXPECT_EQ(show.status, 0);
  // Byte 0 was not named and keeps its 00, while 01 and 02 become ab and cd.
  EXPECT_NE(show.output.find("0x0000: 00 ab cd"), std::string::npos) << show.output;
  // Four bytes give offsets 0x0 to 0x3, so this sets the last one. The GUID is needed only here:
  // the show command below finds the variable by name.
  Result created = Run("var set --store " + store + " Fresh --guid 3A997502-647A-4C82-998E-52EF9486A247 --create 4 0x3=0x7");
  EXPECT_EQ(created.status, 0) << created.output;
  EXPECT_NE(Run("var list --store " + store).output.find("Fresh"), std::string::npos);
  EXPECT_NE(Run("var show --store " + store + " Fresh --range 0x3").output.find("0x0003: 07"), std::string::npos);
}

TEST_F(CliTest, ABootWritesTheStoreAndATraceOfJsonLines) {
  const std::string store = (dir / "store.json").string();
  const std::string trace = (dir / "trace.jsonl").string();
  const std::string scenario = File("scenario.json", R"({"machine": {"msrs": {"0xC0010058": "0x1"}},
      "trigger_protocol": {"install_at": []}})");
  Result result = Run("boot --store " + store + " --scenario " + scenario + " --trace " + trace + " --boots 2");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(fs::exists(store));
  std::ifstream lines(trace);
  std::string line, last;
  int boots = 0, records = 0;
  while (std::getline(lines, line)) {
    last = line;
    // Each line must be a complete JSON value, and parse throws on one that isn't, which fails the
    // test. The order of the leading keys is checked on the raw line because the parsed object
    // sorts its keys.
    auto record = nlohmann::json::parse(line);
    // boot, seq and kind lead every record.
    ASSERT_TRUE(std::regex_search(line, std::regex(R"(^\{"boot":[12],"seq":[0-9]+,"kind":")"))) << line;
    records++;
    if (record["kind"] == "boot_end") {
      boots++;
      EXPECT_EQ(record["reason"], "completed");
    }
  }
  EXPECT_EQ(boots, 2);
  EXPECT_GT(records, 4);
  // A find result of 0 means the line starts with this text, so the file ends with a record of the
  // second boot.
  EXPECT_EQ(last.find(R"({"boot":2,"seq":)"), 0u) << "the last record, written in order: " << last;
}

}  // namespace
}  // namespace dxesim::test
