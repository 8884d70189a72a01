// dxesim's manners at a terminal and in a script: --version, --quiet,
// --color with NO_COLOR and TERM=dumb, a line per boot only for short runs,
// one summary line for every run, progress only on a terminal, a note (or an
// error) for a store that does not exist, and refusals that say why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DxesimProcess.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

// Splits text at each newline and keeps blank lines between others. A carriage return before the
// newline is dropped, because a terminal ends its lines with both. A newline at the very end adds
// no empty line: "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Counts lines, not matches: a line holding the pattern twice adds 1. Each line is searched by
// itself, so ^ and $ in a pattern stand for the ends of that line. Without them the pattern may
// match anywhere in it.
size_t CountMatching(const std::string &text, const std::string &pattern) {
  size_t count = 0;
  for (const std::string &line : Lines(text)) count += std::regex_search(line, std::regex(pattern));
  return count;
}

// Gives the whole file as one string. A file that can't be opened also reads as an empty string,
// so a test that cares whether the file is there has to ask that separately.
std::string Read(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so stores, logs and traces made in one test are
// not seen by another. The helpers return paths as strings, ready to be joined into a command
// line.
class CliMannersTest : public ::testing::Test {
 protected:
  // A store with nothing in it: every boot completes, quickly.
  std::string EmptyStore(const std::string &name = "empty.json") {
    const fs::path path = dir / name;
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before the tool is started on it. Writing the same name again replaces the file.
    std::ofstream(path) << R"({"variables": []})";
    return path.string();
  }
  // Setup byte 0xF89 out of step with its mirror: a reset, then a quiet boot.
  std::string ChangedStore() {
    const std::string path = (dir / "changed.json").string();
    // The first command makes the store file and the second adds to it. Offset 0xF89 is 3977,
    // inside the 4026 bytes asked for. A failure here is recorded, but the path is still returned
    // and the test goes on.
    EXPECT_EQ(RunDxesim("var set --store " + path + " --create 4026 Setup 0xF89=0x01").status, 0);
    EXPECT_EQ(RunDxesim("var set --store " + path + " --create 1668 KivSetupSSP 0x0=0x00").status, 0);
    return path;
  }
  // dir is initialised from scratch_, so scratch_ must be declared first.
  ScratchDir scratch_{"dxesim-manners"};
  const fs::path dir = scratch_.Path();
};

TEST_F(CliMannersTest, VersionNamesTheToolAndTheDriverImageItLoads) {
  DxesimRun run = RunDxesim("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(^dxesim [0-9]+\.[0-9]+\.[0-9]+\n)"))) << run.out;
  // The slash closing the pattern asks for an absolute path.
  EXPECT_NE(run.out.find("driver image: /"), std::string::npos) << run.out;
  // DXESIM_DRIVER names another image.
  run = RunDxesim("--version", false, false, "DXESIM_DRIVER=/elsewhere/image.so");
  EXPECT_NE(run.out.find("driver image: /elsewhere/image.so"), std::string::npos) << run.out;
}

TEST_F(CliMannersTest, EveryCommandsHelpEndsWithTheOneFooter) {
  const std::string footer = "\nAlso --quiet and --color=WHEN (dxesim --help), before or after the command's name.\n";
  for (const char *command : {"boot", "demo", "var", "var set", "var show", "var list", "debug"}) {
    const DxesimRun run = RunDxesim(std::string(command) + " --help");
    EXPECT_EQ(run.status, 0) << command;
    ASSERT_GE(run.out.size(), footer.size()) << command;
    EXPECT_EQ(run.out.substr(run.out.size() - footer.size()), footer) << command << "\n" << run.out;
  }
}

TEST_F(CliMannersTest, ColourFollowsTheFlagThenNoColorAndTermThenWhetherItIsATerminal) {
  const std::string store = EmptyStore();
  // onTerminal says whether standard output is a terminal or a pipe, and environment is one extra
  // setting for the run. coloured is the expected result of the three together with the flag.
  struct Case {
    const char *what;
    std::string options;
    std::string environment;
    bool onTerminal;
    bool coloured;
  } cases[] = {
      {"auto on a terminal", "", "", true, true},
      {"auto on a pipe", "", "", false, false},
      {"NO_COLOR set", "", "NO_COLOR=1", true, false},
      {"NO_COLOR empty counts as unset", "", "NO_COLOR=", true, true},
      {"TERM=dumb", "", "TERM=dumb", true, false},
      {"--color=never on a terminal", "--color=never", "", true, false},
      {"--color=always on a pipe", "--color=always", "", false, true},
      {"--color=always over NO_COLOR", "--color always", "NO_COLOR=1", false, true},
      {"--color=auto before the command", "--color=auto", "", true, true},
  };
  // Nine cases with two placements of the options make eighteen runs, and both placements must
  // give the same result.
  for (const Case &c : cases) {
    // Global options go before or after the command's name.
    for (const std::string &arguments : {c.options + " boot --store " + store + " -v",
                                         "boot --store " + store + " -v " + c.options}) {
      const DxesimRun run = RunDxesim(arguments, c.onTerminal, false, c.environment);
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
      // What the tool writes to a terminal is collected apart from what it writes to a pipe, so
      // the text has to be taken from the matching field.
      const std::string &shown = c.onTerminal ? run.terminal : run.out;
      // Finding the boot's text first matters for the uncoloured cases: empty output has no escape
      // codes either and would pass the next check.
      EXPECT_NE(shown.find("boot 1"), std::string::npos) << c.what << ": " << shown;
      // Escape followed by [ starts a terminal colour sequence, so one occurrence is enough to
      // tell coloured output.
      EXPECT_EQ(shown.find("\033[") != std::string::npos, c.coloured) << c.what << " (" << arguments << "): " << shown;
    }
  }
  // A file is never coloured.
  const std::string log = (dir / "log.txt").string();
  // The strongest colour setting is used on purpose: if even this leaves the file plain, the
  // weaker ones have nothing to add.
  EXPECT_EQ(RunDxesim("--color=always boot --store " + store + " --log " + log).status, 0);
  EXPECT_NE(Read(log).find("boot 1"), std::string::npos);
  EXPECT_EQ(Read(log).find('\033'), std::string::npos) << Read(log);
  EXPECT_EQ(RunDxesim("--color=sometimes boot --store " + store).status, 2);
}

TEST_F(CliMannersTest, QuietPrintsNothingButErrorsAndStillWritesTheFilesAskedFor) {
  const std::string missing = (dir / "new.json").string();
  const std::string trace = (dir / "trace.jsonl").string();
  for (const std::string &arguments : {"-q boot --store " + missing + " --boots 3 --trace " + trace,
                                       "boot --quiet --store " + missing + " --boots 3 --trace " + trace}) {
    // The store made in the first round would silence the note about a new store in the second, so
    // each round starts without it.
    fs::remove(missing);
    const DxesimRun run = RunDxesim(arguments);
    EXPECT_EQ(run.status, 0) << arguments;
    EXPECT_EQ(run.out, "") << arguments;
    EXPECT_EQ(run.err, "") << arguments << ": not even the note about the new store";
    EXPECT_TRUE(fs::exists(missing));
    // Quiet must not stop the trace. Both rounds write the same path, and an appended file would
    // hold 6 ends after the second, so 3 also shows that the trace is replaced.
    EXPECT_EQ(CountMatching(Read(trace), R"("kind":"boot_end")"), 3u);
  }
  const std::string store = ChangedStore();
  DxesimRun set = RunDxesim("var set -q --store " + store + " Setup 0x10=0x22");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out + set.err, "");
  EXPECT_NE(RunDxesim("var show -q --store " + store + " Setup --range 0x10").out.find("0x0010: 22"), std::string::npos)
      << "what var show is asked for is still shown";
  DxesimRun demo = RunDxesim("demo --quiet --trace " + trace);
  EXPECT_EQ(demo.status, 0);
  EXPECT_EQ(demo.out + demo.err, "");
  EXPECT_EQ(CountMatching(Read(trace), R"("kind":"boot_end")"), 2u);
  // Errors still show.
  DxesimRun bad = RunDxesim("-q var list --store " + (dir / "none.json").string());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("none.json"), std::string::npos);
  // The two options stand on different sides of the command's name, and the conflict must still be
  // noticed.
  DxesimRun both = RunDxesim("-q boot --store " + store + " -v");
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--quiet and --verbose"), std::string::npos) << both.err;
}

TEST_F(CliMannersTest, ShortRunsPrintALinePerBootAndEveryRunEndsWithOneSummaryLine) {
  const std::string empty = EmptyStore(), changed = ChangedStore();
  // The order of the cases matters. The first --until-quiet run resets once, completes and leaves
  // the changed store in step, so the next run on that store is quiet after one boot. That run
  // prints no line per boot although it made just one: its limit of 50 counts, not the boots it
  // ran.
  struct Case {
    std::string arguments;
    size_t perBootLines;     // the tool's line for each boot
    size_t logEndLines;      // the readable log's end lines
    std::string summary;     // the last line, a pattern
  } cases[] = {
      {"boot --store " + empty + " --boots 3", 3, 0, R"(^3 boots in [0-9.]+ m?s \([0-9]+ boots/s\): 3 completed$)"},
      {"boot --store " + empty + " --boots 10", 10, 0, R"(^10 boots in .*: 10 completed$)"},
      {"boot --store " + empty + " --boots 11", 0, 0, R"(^11 boots in .*: 11 completed$)"},
      {"boot --store " + empty, 1, 0, R"(^1 boot in [0-9.]+ m?s: 1 completed$)"},
      {"boot --store " + changed + " --until-quiet", 2, 0,
       R"(^2 boots in .*: 1 reset, 1 completed; the last: completed$)"},
      {"boot --store " + changed + " --until-quiet --max-boots 50", 0, 0, R"(^1 boot in .*: 1 completed$)"},
      {"boot --store " + empty + " --boots 2 -v", 0, 2, R"(^2 boots in .*: 2 completed$)"},
  };
  for (const Case &c : cases) {
    const DxesimRun run = RunDxesim(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty()) << c.arguments;
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(c.summary))) << c.arguments << "\n" << run.out;
    // The summary is the last line, as checked above, and this makes sure no second one was
    // printed earlier in the run.
    EXPECT_EQ(CountMatching(run.out, R"(^[0-9]+ boots? in )"), 1u) << c.arguments << "\n" << run.out;
    // The words after the semicolon tell the tool's own line from the log's end line. The pattern
    // further down allows no semicolon, so neither count takes in the other's lines.
    EXPECT_EQ(CountMatching(run.out, R"(^boot [0-9]+ (ended: .*|completed without a reset); the entry point returned )"),
              c.perBootLines)
        << c.arguments << "\n" << run.out;
    // Under -v each boot has one end line, the log's, and it is the boot's last.
    EXPECT_EQ(CountMatching(run.out, R"(^boot [0-9]+ (ended: [^;]*|completed without a reset)$)"), c.logEndLines)
        << c.arguments << "\n" << run.out;
  }
}

TEST_F(CliMannersTest, VerboseTwiceAddsThePortBytesToTheLogOnTheTerminalAndInTheFile) {
  const std::string store = EmptyStore();
  const fs::path scenario = dir / "debug-print.json";
  // The settings make the driver print debug text, which goes out byte by byte on port 0x80. The
  // test needs such text to compare the two levels of detail.
  std::ofstream(scenario) << R"({"settings": {"DebugPrintEnable": 1, "DebugFilterMask": "0x0004000000000000"}})";
  const std::string log = (dir / "log.txt").string();
  const std::string arguments = "boot --store " + store + " --scenario " + scenario.string() + " --log " + log;
  const DxesimRun once = RunDxesim(arguments + " -v");
  // At -v the bytes are joined and shown as one piece of text, with its line ending written as
  // visible escapes. 0x4b is the letter K, the first byte of this text, so the byte looked for
  // below belongs to it.
  EXPECT_NE(once.out.find("marker port 0x80: \"KivS3LibPrivateData allocation\\r\\n\""), std::string::npos) << once.out;
  EXPECT_EQ(once.out.find("POST code 0x4b on port 0x80"), std::string::npos) << "a frame is its text alone";
  // This has to be read before the second run, which writes to the same log path.
  EXPECT_EQ(Read(log).find("POST code 0x4b"), std::string::npos);
  const DxesimRun twice = RunDxesim(arguments + " -vv");
  EXPECT_NE(twice.out.find("  POST code 0x4b on port 0x80\n"), std::string::npos);
  EXPECT_NE(twice.out.find("  OUT 0x80 <- 0x4b (8-bit)\n"), std::string::npos);
  EXPECT_NE(Read(log).find("  POST code 0x4b on port 0x80\n"), std::string::npos) << "the file too";
}

TEST_F(CliMannersTest, ProgressIsDrawnOnStandardErrorOnlyWhenItIsATerminal) {
  const std::string store = EmptyStore();
  // Long enough (a few seconds) for the progress line to be drawn at least
  // once: every boot halts, and the halt display scrolls 1,000 times before
  // the boot ends (about 2 ms a boot).
  const fs::path slow = dir / "slow-halts.json";
  std::ofstream(slow) << R"({"mmio_config_msr": 0, "post_code_display": {"halt_cycles": 1000}})";
  const std::string arguments = "boot --store " + store + " --scenario " + slow.string() + " --boots 1200";
  // Only standard error is a terminal here. Standard output stays a pipe, so the two can be
  // checked apart.
  const DxesimRun onTerminal = RunDxesim(arguments, false, true);
  // Every boot halts, so the run reports 11 and not 0, although the tool itself did what was
  // asked.
  EXPECT_EQ(onTerminal.status, 11);
  EXPECT_TRUE(std::regex_search(onTerminal.terminal,
                                std::regex(R"(\rboot [0-9]+ of 1200, [0-9]+ boots/s: [0-9]+ halt)")))
      << onTerminal.terminal;
  EXPECT_EQ(onTerminal.out.find("of 1200"), std::string::npos) << "progress stays off standard output";
  // 1200 boots are too many for a line each, so the summary is all that standard output holds.
  EXPECT_EQ(Lines(onTerminal.out).size(), 1u) << onTerminal.out;
  // The line is taken away at the end: the terminal ends on blanks after a carriage return.
  EXPECT_TRUE(std::regex_search(onTerminal.terminal, std::regex(R"(\r +\r$)"))) << onTerminal.terminal;

  // The same run with both streams on pipes, so the terminal is the only difference.
  const DxesimRun onPipe = RunDxesim(arguments);
  EXPECT_EQ(onPipe.status, 11);
  EXPECT_EQ(onPipe.err, "") << "no progress into a pipe or a file";
  EXPECT_EQ(Lines(onPipe.out).size(), 1u) << onPipe.out;
}

TEST_F(CliMannersTest, AMissingStoreIsNotedOrRefused) {
  const std::string missing = (dir / "typo.jsno").string();
  // Only the first and last cases leave a store behind. Plain var set finds no variable to change
  // and must not leave an empty file.
  struct Case {
    std::string arguments;
    int status;
    std::string says;  // on standard error
    bool storeMade;
  } cases[] = {
      {"boot --store " + missing, 0, missing + ": no such store file; starting an empty store", true},
      {"boot --store " + missing + " --no-create", 2, missing + ": no such store file (--no-create)", false},
      {"var list --store " + missing, 2, missing + ": no such store file", false},
      {"var show --store " + missing + " Setup", 2, missing + ": no such store file", false},
      {"var set --store " + missing + " Setup 0x0=0x1", 2, "no such variable", false},
      {"var set --store " + missing + " --create 4 Setup 0x0=0x1", 0, missing + ": no such store file; made a new one",
       true},
  };
  for (const Case &c : cases) {
    // Cases that make the store would spoil the next one. Removing a file that isn't there is no
    // error, so this also works after the refusals.
    fs::remove(missing);
    const DxesimRun run = RunDxesim(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << "\n" << run.err;
    EXPECT_EQ(fs::exists(missing), c.storeMade) << c.arguments;
  }
  // A store that exists gets no note.
  const std::string store = EmptyStore();
  // With the store in place, --no-create has nothing to refuse and the run prints no error or
  // note.
  EXPECT_EQ(RunDxesim("boot --store " + store + " --no-create").err, "");
}

TEST_F(CliMannersTest, CreateAndAttributesOnAnExistingVariableAreRefusedWithTheReason) {
  const std::string store = ChangedStore();
  const std::string before = Read(store);
  // The refusal does not depend on a difference: 4026 is the size Setup already has and 7 the
  // attributes KivSetupSSP already has, and both are turned down like the others.
  struct Case {
    std::string arguments;
    std::vector<std::string> says;
  } cases[] = {
      {"--create 4026 Setup 0x0=0x1", {"--create 4026", "Setup exists already (4026 bytes)"}},
      {"--create 16 Setup 0x0=0x1", {"--create 16", "Setup exists already (4026 bytes)"}},
      {"--attributes 3 Setup 0x0=0x1", {"--attributes 3", "Setup exists already with attributes 0x7"}},
      {"--attributes 7 KivSetupSSP 0x0=0x1", {"KivSetupSSP exists already with attributes 0x7"}},
  };
  for (const Case &c : cases) {
    const DxesimRun run = RunDxesim("var set --store " + store + " " + c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;
    for (const std::string &text : c.says) EXPECT_NE(run.err.find(text), std::string::npos) << c.arguments << "\n" << run.err;
    EXPECT_EQ(run.out, "") << "no byte reported changed";
    // Comparing the whole file after each case shows which one wrote to it. The old values of 0x0
    // expected at the end rely on this too.
    EXPECT_EQ(Read(store), before) << c.arguments;
  }
  // Without them the same change goes through, one line per byte.
  const DxesimRun run = RunDxesim("var set --store " + store + " Setup 0x0=0x1 0x1=hex:0203");
  EXPECT_EQ(run.status, 0) << run.err;
  // hex: gives a run of bytes, so 0203 at 0x1 puts 02 at 0x1 and 03 at 0x2. The two assignments
  // therefore report three changed bytes.
  EXPECT_EQ(run.out, "Setup 0x0: 0x0 -> 0x1\nSetup 0x1: 0x0 -> 0x2\nSetup 0x2: 0x0 -> 0x3\n");
}

}  // namespace
}  // namespace dxesim::test
