// The docs keep up with the model: every trace kind the model writes has a
// row in docs/trace.md's index, and every environment variable the model or
// dxesim reads has a row in docs/dxesim.md's table. (The options are checked
// against the help texts in tests/sim/HelpDocsTest.cpp.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = SOURCE_DIR;

std::string Read(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every match of group 1 of `pattern` in the C++ files under the folders.
std::set<std::string> FoundInSources(const std::vector<std::string> &folders, const std::string &pattern) {
  std::set<std::string> found;
  const std::regex re(pattern);
  for (const std::string &folder : folders) {
    for (const auto &entry : fs::recursive_directory_iterator(kSource / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      const std::string text = Read(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.insert((*it)[1]);
    }
  }
  return found;
}

// The names in backticks in the first cell of the table rows of a page.
std::set<std::string> TableRows(const fs::path &page) {
  std::set<std::string> names;
  std::istringstream in(Read(page));
  const std::regex name("`([A-Za-z_0-9]+)`");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    const std::string cell = line.substr(0, line.find(" |", 1));
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

// The kinds in the traces of every example, run as a user runs it.
std::set<std::string> KindsOfTheExamples() {
  std::set<std::string> kinds;
  const fs::path dir = fs::temp_directory_path() / ("dxesim-docs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto &entry : fs::directory_iterator(kSource / "examples")) {
    if (!fs::exists(entry.path() / "expect.json")) continue;
    const nlohmann::json expect = nlohmann::json::parse(Read(entry.path() / "expect.json"));
    const fs::path store = dir / "store.json", trace = dir / "trace.jsonl";
    fs::copy_file(kSource / "examples" / "stores" / (expect.at("store").get<std::string>() + ".json"), store,
                  fs::copy_options::overwrite_existing);
    std::string command = std::string(DXESIM_BINARY) + " -q boot --store " + store.string() + " --scenario " +
                          (entry.path() / "scenario.json").string() + " --trace " + trace.string();
    for (const auto &argument : expect.at("arguments")) command += " " + argument.get<std::string>();
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << command;
    std::istringstream lines(Read(trace));
    for (std::string line; std::getline(lines, line);) kinds.insert(nlohmann::json::parse(line).at("kind"));
  }
  fs::remove_all(dir);
  return kinds;
}

TEST(DocsTest, EveryTraceKindHasARowInTheIndexOfDocsTrace) {
  std::set<std::string> kinds = FoundInSources({"sim"}, R"re(\bAdd\("([a-z_0-9]+)"\))re");
  const std::set<std::string> devices = FoundInSources({"sim"}, R"re(\{"kind", "([a-z_0-9]+)"\})re");
  kinds.insert(devices.begin(), devices.end());
  const std::set<std::string> examples = KindsOfTheExamples();
  EXPECT_GE(examples.size(), 15u) << "the examples' traces were read";
  kinds.insert(examples.begin(), examples.end());
  const std::set<std::string> documented = TableRows(kSource / "docs" / "trace.md");
  for (const std::string &kind : kinds) {
    EXPECT_TRUE(documented.count(kind)) << "trace kind `" << kind << "` has no row in docs/trace.md";
  }
  // A kind of the examples is among those the sources were found to write,
  // so the source patterns still see how the model records.
  for (const char *kind : {"service", "post_code", "uart_line", "token"}) EXPECT_TRUE(kinds.count(kind)) << kind;
}

TEST(DocsTest, EveryEnvironmentVariableHasARowInDocsDxesim) {
  const std::set<std::string> variables =
      FoundInSources({"sim", "tools"}, R"re(getenv\("([A-Za-z_0-9]+)"\))re");
  EXPECT_TRUE(variables.count("DXESIM_DRIVER") && variables.count("NO_COLOR") && variables.count("TERM"))
      << "the sources were read";
  const std::set<std::string> documented = TableRows(kSource / "docs" / "dxesim.md");
  for (const std::string &variable : variables) {
    EXPECT_TRUE(documented.count(variable)) << "environment variable " << variable
                                            << " has no row in the Environment table of docs/dxesim.md";
  }
}

}  // namespace
