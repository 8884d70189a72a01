// docs/dxesim.md carries the help text of dxesim and of every command, as the
// tool prints it: a command added, an option renamed or a description
// changed without the docs fails here, with the text to paste.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DxesimProcess.h"

namespace dxesim::test {
namespace {

// Lines without trailing blanks, and no blank lines at the end.
std::string Normalised(const std::string &text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    line.erase(line.find_last_not_of(" \t\r") + 1);
    out += line + '\n';
  }
  while (out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
  return out;
}

// The fenced blocks of the docs that begin with "$ dxesim ... --help", by the
// words between "dxesim" and "--help" ("" for the tool itself, "var set").
std::map<std::string, std::string> DocumentedHelp() {
  std::ifstream in(DXESIM_DOCS);
  std::map<std::string, std::string> blocks;
  std::string line, command, text;
  bool inBlock = false, helpBlock = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inBlock && helpBlock) blocks[command] = Normalised(text);
      inBlock = !inBlock;
      helpBlock = false;
      text.clear();
      continue;
    }
    if (!inBlock) continue;
    const std::string prefix = "$ dxesim", suffix = "--help";
    if (text.empty() && !helpBlock && line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      command = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
      command.erase(0, command.find_first_not_of(' '));
      command.erase(command.find_last_not_of(' ') + 1);
      helpBlock = true;
      continue;
    }
    text += line + '\n';
  }
  return blocks;
}

// The names listed under "Subcommands:" in a help text.
std::vector<std::string> Subcommands(const std::string &help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line == "Subcommands:") {
      listing = true;
    } else if (listing && line.empty()) {
      listing = false;
    } else if (listing && line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

TEST(HelpDocsTest, TheDocsCarryTheHelpOfEveryCommandAsTheToolPrintsIt) {
  const std::map<std::string, std::string> documented = DocumentedHelp();
  ASSERT_FALSE(documented.empty()) << DXESIM_DOCS << ": no \"$ dxesim ... --help\" blocks";
  // Every command the tool has, found from the top down through the help texts.
  std::vector<std::string> commands{""};
  for (size_t i = 0; i < commands.size(); i++) {
    const std::string command = commands[i];
    const DxesimRun run = RunDxesim(command + (command.empty() ? "" : " ") + "--help");
    ASSERT_EQ(run.status, 0) << command;
    const std::string help = Normalised(run.out);
    auto it = documented.find(command);
    const std::string shown = "$ dxesim " + command + (command.empty() ? "" : " ") + "--help";
    if (it == documented.end()) {
      ADD_FAILURE() << DXESIM_DOCS << " lacks the help of `" << shown << "`; add:\n```\n" << shown << "\n" << help << "```";
    } else {
      EXPECT_EQ(it->second, help) << DXESIM_DOCS << ": the help of `" << shown << "` differs; it is now:\n```\n"
                                  << shown << "\n" << help << "```";
    }
    for (const std::string &sub : Subcommands(help)) commands.push_back(command.empty() ? sub : command + " " + sub);
  }
  // And nothing documented that the tool does not have.
  for (const auto &[command, text] : documented) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end())
        << DXESIM_DOCS << " documents `dxesim " << command << " --help`, which the tool does not have";
  }
  EXPECT_GE(commands.size(), 7u) << "the tool, boot, demo, var and its three commands at least";
}

}  // namespace
}  // namespace dxesim::test
