// Every example in examples/ run as a user runs it, with a copy of its store:
// the exit status, how each boot ended, the trace facts and the log lines
// that its expect.json claims.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using dxesim::test::ScratchDir;

std::string Read(const fs::path &path) {
  std::ifstream in(path);
  // A file that can't be opened gives an empty string: as expect.json it makes the parse throw, as
  // a trace it gives no records.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ExampleNames() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR)) {
    if (fs::exists(entry.path() / "expect.json")) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting keeps the test order stable.
  std::sort(names.begin(), names.end());
  return names;
}

// A record matches when it has every field of the fact with that value.
bool Matches(const nlohmann::json &record, const nlohmann::json &fact) {
  // A trace record without a kind, or without a boot when the fact names one, makes at() throw
  // instead of counting as no match.
  if (record.at("kind") != fact.at("kind")) return false;
  if (fact.contains("boot") && record.at("boot") != fact.at("boot")) return false;
  if (!fact.contains("fields")) return true;
  for (const auto &[key, value] : fact.at("fields").items()) {
    // Values are compared whole and by JSON type, so the number 1 doesn't match the string "1".
    // Further fields of the record are ignored.
    if (!record.contains(key) || record.at(key) != value) return false;
  }
  return true;
}

class ExampleTest : public testing::TestWithParam<std::string> {
 protected:
  // Must stay declared before dir, which is initialised from its path.
  ScratchDir scratch_{"dxesim-example"};
  const fs::path dir = scratch_.Path();
};

TEST_P(ExampleTest, RunsAsItsExpectationSays) {
  const fs::path example = fs::path(EXAMPLES_DIR) / GetParam();
  const nlohmann::json expect = nlohmann::json::parse(Read(example / "expect.json"));
  ASSERT_TRUE(expect.at("summary").is_string());
  const fs::path store = dir / "store.json";
  // The run works on this copy, so the store shared by the examples stays as it is. Without an
  // overwrite option the copy throws if the target already exists.
  fs::copy_file(fs::path(EXAMPLES_DIR) / "stores" / (expect.at("store").get<std::string>() + ".json"), store);
  const fs::path trace = dir / "trace.jsonl", log = dir / "log.txt";

  std::string command = std::string(DXESIM_BINARY) + " boot --store " + store.string() + " --scenario " +
                        (example / "scenario.json").string() + " --trace " + trace.string() + " --log " + log.string();
  // Arguments are joined unquoted and the shell splits them at spaces.
  for (const auto &argument : expect.at("arguments")) command += " " + argument.get<std::string>();
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // std::system returns a wait status, not the exit code, so WEXITSTATUS has a meaning only once
  // WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), expect.at("exit").get<int>()) << command;

  std::vector<nlohmann::json> records;
  std::istringstream lines(Read(trace));
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));

  std::vector<std::string> ends;
  nlohmann::json lastEnd;
  for (const nlohmann::json &r : records) {
    // The comma keeps both actions under the if: the reason is collected and the record remembered
    // as the latest end.
    if (r.at("kind") == "boot_end") ends.push_back(r.at("reason")), lastEnd = r;
  }
  EXPECT_EQ(ends, expect.at("ends").get<std::vector<std::string>>());
  // Only the last boot's code is compared; an end without a code counts as an empty string.
  if (expect.contains("code")) EXPECT_EQ(lastEnd.value("code", ""), expect.at("code")) << lastEnd.dump();

  for (const nlohmann::json &fact : expect.at("trace")) {
    size_t count = 0;
    for (const nlohmann::json &r : records) count += Matches(r, fact);
    // An exact count can also demand absence: with "count": 0 a single matching record fails the
    // test. Without a count, one match or more will do.
    if (fact.contains("count")) {
      EXPECT_EQ(count, fact.at("count").get<size_t>()) << fact.dump();
    } else {
      EXPECT_GE(count, 1u) << fact.dump();
    }
  }
  const std::string text = Read(log);
  for (const auto &line : expect.at("log")) {
    // Each expected line may appear anywhere in the log, also as part of a longer line; their
    // order isn't checked.
    EXPECT_NE(text.find(line.get<std::string>()), std::string::npos) << line << "\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, testing::ValuesIn(ExampleNames()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           // GoogleTest allows only letters, digits and underscores here, so an
                           // example "a-b" becomes "a_b". Names must stay unique after the
                           // replacement, so "a-b" and "a_b" can't both exist.
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
