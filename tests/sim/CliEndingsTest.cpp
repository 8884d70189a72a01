// How a dxesim run ends when it is refused or stopped: bad input refused
// with status 2, a short message naming the file and the fault, and the
// store, the trace and the timeline untouched; a run stopped by SIGINT or
// SIGTERM (once or twice) with every file whole, the lock gone and status
// 130 or 143; and what a killed run left beside the store cleared by the next.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DxesimProcess.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TinyPeImage.h"

extern char **environ;

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }


// Every line of a trace is a whole record; the boots that ended, in order.
std::vector<uint32_t> EndedBoots(const std::string &trace) {
  std::vector<uint32_t> ended;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json record = nlohmann::json::parse(line);  // throws on a cut record
    if (record.at("kind") == "boot_end") ended.push_back(record.at("boot"));
  }
  EXPECT_TRUE(trace.empty() || trace.back() == '\n') << "the last record is whole";
  return ended;
}

// A timeline loads as a viewer takes it: the array, its closing bracket
// added when it is missing. Returns the number of events; `closed` says
// whether the bracket was there.
size_t LoadedEvents(std::string timeline, bool &closed) {
  while (!timeline.empty() && (timeline.back() == '\n' || timeline.back() == ' ')) timeline.pop_back();
  closed = !timeline.empty() && timeline.back() == ']';
  if (!closed) timeline += "]";
  return nlohmann::json::parse(timeline).size();  // throws on a cut event
}

class CliEndingsTest : public ::testing::Test {
 protected:
  // Setup byte 0xF89 out of step with its mirror: the first boot writes the
  // store and resets, the boots after it are quiet.
  void SetUp() override {
    const std::string made = (dir / "made.json").string();
    ASSERT_EQ(RunDxesim("var set --store " + made + " --create 4026 Setup 0xF89=0x01").status, 0);
    ASSERT_EQ(RunDxesim("var set --store " + made + " --create 1668 KivSetupSSP 0x0=0x00").status, 0);
    outOfStep_ = Read(made);
    fs::remove(made);
  }
  std::string outOfStep_;
  ScratchDir scratch_{"dxesim-endings"};
  const fs::path dir = scratch_.Path();
  const fs::path store = dir / "store.json";
  const fs::path trace = dir / "trace.jsonl";
  const fs::path timeline = dir / "timeline.json";
};

// A PE32+ image whose headers pass every check but the one a row breaks.
std::string TinyImage(uint64_t imageBase, uint32_t sectionAlignment) {
  testsupport::TinyPe pe;
  pe.imageBase = imageBase;
  pe.sections.push_back({".text", 0x1000, 0x10, testsupport::PeBytes(0x10, 0xC3), testsupport::kTinyCodeFlags});
  testsupport::PeBytes bytes = testsupport::BuildTinyPe(pe);
  testsupport::PutLe32(bytes, 0x44 + 20 + 32, sectionAlignment);
  return std::string(bytes.begin(), bytes.end());
}

// The first bytes of the host image: an ELF header the dynamic loader refuses.
std::string CutElf() {
  std::string elf = "\x7f" "ELF";
  elf += std::string("\x02\x01\x01", 3) + std::string(9, '\0');
  return elf;
}

TEST_F(CliEndingsTest, BadInputIsStatusTwoWithAShortMessageAndTouchesNothing) {
  const uint64_t seed = testsupport::ReplayableSeed("ENDINGS_SEED");
  SCOPED_TRACE("ENDINGS_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // A long value of varied letters, and a deep nesting of a varied depth past the limit.
  std::string longText(20'000'000, 'a');
  for (char &c : longText) c = char('a' + random() % 26);
  const size_t depth = 513 + random() % 60'000;
  std::string longKey(300 + random() % 300, 'k');
  for (char &c : longKey) c = char('a' + random() % 26);
  struct Case {
    const char *what;
    std::string file;   // written to dir / name before the run ("" none)
    std::string name;
    std::string arguments;  // after "boot --store STORE --trace TRACE --timeline TIMELINE", or a whole command
    bool boot;              // arguments follow the boot command
    std::vector<std::string> says;
    std::vector<std::string> never;  // texts the message must not hold
  } cases[] = {
      {"debug without a command", "", "", "debug", false, {"debug: no dxesim command to run"}, {"terminate"}},
      {"a missing driver file", "", "", "--driver " + (dir / "nosuch.efi").string(), true,
       {"nosuch.efi: cannot open the driver image: No such file or directory"}, {"shared object"}},
      {"a text file as the driver", "{\"not\": \"an image\"}", "text.efi", "--driver " + (dir / "text.efi").string(),
       true, {"text.efi: not a driver image", "it starts 7b 22 6e 6f"}, {"ELF header"}},
      {"an image with a damaged MZ", "MQ" + TinyImage(0x180000000, 0x1000).substr(2), "damaged.efi",
       "--driver " + (dir / "damaged.efi").string(), true, {"damaged.efi: not a driver image", "it starts 4d 51"}, {}},
      {"an ELF file the loader refuses", CutElf(), "cut.so", "--driver " + (dir / "cut.so").string(), true,
       {"cut.so: an ELF file the dynamic loader cannot load"}, {}},
      {"an ImageBase off 64 KiB", TinyImage(0x180001000, 0x1000), "base.efi", "--driver " + (dir / "base.efi").string(),
       true, {"base.efi: ImageBase 0x180001000 is not a multiple of 64 KiB"}, {}},
      {"a section alignment above 64 KiB", TinyImage(0x180000000, 0x20000), "align.efi",
       "--driver " + (dir / "align.efi").string(), true, {"align.efi: section alignment 0x20000 is above 64 KiB"}, {}},
      {"JSON nested past 512", std::string(depth, '[') + std::string(depth, ']'), "deep.json",
       "--scenario " + (dir / "deep.json").string(), true,
       {"deep.json: key '", "arrays and objects nest deeper than 512 levels"}, {}},
      {"bytes after the value", "{} garbage", "after.json", "--scenario " + (dir / "after.json").string(), true,
       {"after.json: line 1, column 4: not valid JSON:", "expected end of input"}, {"json.exception", "garbage"}},
      {"a NUL byte after the value", std::string("{}\0{\"x\": 1}", 11), "nul.json",
       "--scenario " + (dir / "nul.json").string(), true, {"nul.json: line 1, column 3: a NUL byte"}, {}},
      {"a store that is not JSON", "no", "notjson.json", "", false, {"line 1, column ", "not valid JSON"},
       {"json.exception", "last read"}},
      {"a 20 MB value of the wrong type", "{\"uart\": {\"ready_after_reads\": \"" + longText + "\"}}", "long.json",
       "--scenario " + (dir / "long.json").string(), true,
       {"long.json: key 'uart.ready_after_reads'", "\"" + longText.substr(0, 50) + "\"... (a string of 20000000 bytes)"},
       {}},
      {"a long key", "{\"variables\": [], \"" + longKey + "\": 1}", "longkey.json", "", false,
       {"longkey.json: key '" + longKey.substr(0, 60), longKey.substr(longKey.size() - 40) + " (" +
        std::to_string(longKey.size()) + " characters)': unknown key (known: variables, tokens)"},
       {longKey.substr(100, 100)}},
      {"an unknown key in a scenario", R"({"machine": {}, "uarts": {}})", "keys.json",
       "--scenario " + (dir / "keys.json").string(), true, {"keys.json: key 'uarts': unknown key (known: debugger, "}, {}},
      {"an unknown key in a store", R"({"variables": [], "token": []})", "keystore.json", "", false,
       {"keystore.json: key 'token': unknown key (known: variables, tokens)"}, {"expected no such key"}},
      {"an unknown option", "", "", "--bootz 3", true, {"boot: unknown option --bootz; did you mean --boots?"},
       {"were not expected"}},
      {"an unknown command", "", "", "bot --store " + store.string(), false, {"unknown command bot; did you mean boot?"},
       {"subcommand"}},
      {"an unknown command of var", "", "", "var shw --store " + store.string(), false,
       {"var: unknown command shw; did you mean show?"}, {}},
      {"an unknown option of var show", "", "", "var show --store " + store.string() + " --rnge 1 Setup", false,
       {"var show: unknown option --rnge; did you mean --range?"}, {}},
      {"var show of a variable the store lacks", "", "", "var show --store " + store.string() + " Nope", false,
       {"Nope: no such variable in " + store.string() + " (it holds: Setup, KivSetupSSP)"}, {"--create"}},
      {"--boots past 2^32-1", "", "", "--boots 4294967296", true, {"--boots", "4294967296 is out of range 1..0xFFFFFFFF"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Write(store, outOfStep_);
    fs::remove(trace), fs::remove(timeline);
    if (!c.file.empty()) Write(dir / c.name, c.file);
    std::string command;
    if (c.boot) {
      command = "boot --store " + store.string() + " --trace " + trace.string() + " --timeline " + timeline.string() +
                " " + c.arguments;
    } else if (!c.arguments.empty()) {
      command = c.arguments;
    } else {
      // A bad store file itself.
      command = "boot --store " + (dir / c.name).string() + " --trace " + trace.string();
    }
    const DxesimRun run = RunDxesim(command);
    EXPECT_EQ(run.status, 2) << run.err;
    for (const std::string &text : c.says) EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err.substr(0, 2000);
    for (const std::string &text : c.never) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    EXPECT_LT(run.err.size(), 1200u) << "a short message: " << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Read(store), outOfStep_) << "the store is unchanged";
    if (c.file.size() > 0 && c.arguments.empty()) EXPECT_EQ(Read(dir / c.name), c.file) << "the bad store too";
    EXPECT_FALSE(fs::exists(trace)) << "no trace record, no trace file";
    EXPECT_FALSE(fs::exists(timeline));
    EXPECT_FALSE(fs::exists(store.string() + ".lock"));
  }
}

// A boot run in the background, its standard output and error in files.
struct Background {
  pid_t pid = -1;
  fs::path out, err;
  Background(const fs::path &dir, const std::vector<std::string> &arguments) : out(dir / "out.txt"), err(dir / "err.txt") {
    const std::string binary = DXESIM_BINARY;
    std::vector<char *> argv{const_cast<char *>(binary.c_str())};
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status, or -1 when a signal ended the process.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(CliEndingsTest, ASignalEndsTheRunWithEveryFileWholeTheLockGoneAndItsStatus) {
  const uint64_t seed = testsupport::ReplayableSeed("ENDINGS_SEED");
  SCOPED_TRACE("ENDINGS_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Boots that halt and scroll the display a thousand times (about 2 ms
  // each), so that a second signal comes inside a boot as a rule.
  const std::string slow = (dir / "slow.json").string();
  Write(slow, R"({"mmio_config_msr": 0, "post_code_display": {"halt_cycles": 1000}})");
  struct Case {
    const char *what;
    int signal;
    int signals;  // how many, a few milliseconds apart
    std::vector<std::string> scenario;
    int status;
    bool ended;  // a first signal alone: the summary line and the closing bracket; twice, at once as a rule
  } cases[] = {
      {"SIGINT once", SIGINT, 1, {}, 130, true},
      {"SIGTERM once", SIGTERM, 1, {}, 143, true},
      {"SIGINT once in slow boots", SIGINT, 1, {"--scenario", slow}, 130, true},
      {"SIGINT twice", SIGINT, 2, {"--scenario", slow}, 130, false},
      {"SIGTERM twice", SIGTERM, 2, {"--scenario", slow}, 143, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Write(store, outOfStep_);
    fs::remove(trace), fs::remove(timeline);
    std::vector<std::string> arguments = {"boot",    "--store",    store.string(),   "--boots", "4294967295",
                                          "--trace", trace.string(), "--timeline", timeline.string()};
    arguments.insert(arguments.end(), c.scenario.begin(), c.scenario.end());
    Background run(dir, arguments);
    ASSERT_GT(run.pid, 0);
    // Until the first records are out (the store is written before them),
    // then a varied while longer.
    const auto start = std::chrono::steady_clock::now();
    while (Read(trace).empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 300));
    const std::string written = Read(store);
    for (int i = 0; i < c.signals; i++) {
      kill(run.pid, c.signal);
      if (i + 1 < c.signals) std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 500));
    }
    EXPECT_EQ(run.Wait(), c.status);
    const std::string err = Read(run.err), out = Read(run.out);
    if (c.scenario.empty()) EXPECT_NE(written, outOfStep_) << "the first boot wrote the store";
    if (c.scenario.empty()) EXPECT_EQ(Read(store), written) << "quiet boots after it leave it as it was";
    EXPECT_FALSE(fs::exists(store.string() + ".lock"));
    const std::vector<uint32_t> ended = EndedBoots(Read(trace));
    for (size_t i = 0; i < ended.size(); i++) ASSERT_EQ(ended[i], i + 1) << "boots in order, each ended";
    bool closed = false;
    const size_t events = LoadedEvents(Read(timeline), closed);
    const bool summary = out.find(" in ") != std::string::npos;
    // A second signal that came after the first had ended the run finds it ended.
    EXPECT_EQ(closed, summary) << out;
    if (c.ended) {
      EXPECT_TRUE(closed);
      EXPECT_GE(ended.size(), 1u);
      EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)" + std::to_string(ended.size()) + " boots? in [0-9.]+ m?s")))
          << out;
      const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
      EXPECT_NE(err.find("stopped by " + name + " after boot " + std::to_string(ended.size()) +
                         "; every file written is whole"),
                std::string::npos)
          << err;
      EXPECT_GT(events, 9u * ended.size()) << "every boot drawn";
    }
  }
}

TEST_F(CliEndingsTest, ASignalEndsAWaitForTheStoreAndLeavesTheHoldersLock) {
  Write(store, outOfStep_);
  // This process holds the store, as another run would.
  const std::string lock = store.string() + ".lock";
  const int held = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_SETLK, &whole), 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    Background run(dir, {"boot", "--store", store.string(), "--wait", "--trace", trace.string()});
    ASSERT_GT(run.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(run.pid, signal);
    EXPECT_EQ(run.Wait(), 128 + signal);
    EXPECT_NE(Read(run.err).find(std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                 " while waiting for the store"),
              std::string::npos)
        << Read(run.err);
    EXPECT_EQ(Read(store), outOfStep_);
    EXPECT_TRUE(fs::exists(lock)) << "the holder's lock file stays";
    EXPECT_FALSE(fs::exists(trace)) << "nothing was opened for writing";
  }
  close(held);
}

TEST_F(CliEndingsTest, ARunClearsWhatKilledRunsLeftBesideItsStore) {
  Write(store, outOfStep_);
  // A process that has ended: its pid is free (nothing else took it this soon).
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string alive = std::to_string(getpid());
  struct Leftover {
    std::string name;
    bool cleared;
  } leftovers[] = {
      {".store.json." + std::to_string(dead) + ".0.tmp", true},
      {".store.json." + std::to_string(dead) + ".17.tmp", true},
      {".store.json." + alive + ".0.tmp", false},     // its process lives: maybe writing it now
      {".other.json." + std::to_string(dead) + ".0.tmp", false},  // another store's
      {".store.json.x.0.tmp", false},                 // not a name the store gives
      {"store.json.lock", true},                      // a lock file nobody holds
  };
  for (const Leftover &l : leftovers) Write(dir / l.name, "{\"variables\": [");
  const DxesimRun run = RunDxesim("boot --store " + store.string() + " --trace " + trace.string());
  EXPECT_EQ(run.status, 10) << run.err;
  EXPECT_NE(run.err.find("removed 2 temporary files that ended processes left beside " + store.string()),
            std::string::npos)
      << run.err;
  for (const Leftover &l : leftovers) EXPECT_EQ(fs::exists(dir / l.name), !l.cleared) << l.name;
  EXPECT_EQ(EndedBoots(Read(trace)), std::vector<uint32_t>{1});
  EXPECT_NE(Read(store), outOfStep_);
}

}  // namespace
}  // namespace dxesim::test
