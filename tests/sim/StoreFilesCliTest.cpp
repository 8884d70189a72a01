// What dxesim does to the files a user names: one writer per store, links
// followed, outputs that are no regular files written in place, "-" for
// standard output, refusals before anything runs, write failures with their
// own status and the old store intact; and how it reads the numbers, keys and
// names in its arguments, its store and its scenarios. Every case checks the
// store's bytes before and after.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DxesimProcess.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

// Returns the bytes of a file up to its end, and an empty string when it can't be opened. On a
// FIFO it blocks until a writer opens the other end and then reads until the writer closes it,
// which the FIFO case relies on.
std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setup and the mirror in step: a boot completes and changes nothing. Written
// compactly, unlike dxesim's own layout, so a rewrite would show.
std::string InStepText() {
  // Each byte is two hex digits, so Setup's 4026 bytes make 8052 digits and the mirror's 1668 make
  // 3336. Setup is variables[0] and the mirror variables[1], so a variable added by a helper or by
  // dxesim is looked for at variables[2]. The text ends in "]}", with no newline, and the helpers
  // that insert by position count back from there.
  return R"({"variables":[{"name":"Setup","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,"data":")" +
         std::string(4026 * 2, '0') +
         R"("},{"name":"KivSetupSSP","guid":"3A997502-647A-4C82-998E-52EF9486A247","attributes":7,"data":")" +
         std::string(1668 * 2, '0') + R"("}]})";
}
// Setup byte 0xF89 out of step with its mirror: the boot writes the mirror and resets.
std::string OutOfStepText() {
  std::string text = InStepText();
  // The first "data" key is Setup's, as Setup comes first. The 8 skips the eight characters of
  // "data":" itself, so `data` is the index of the first hex digit.
  const size_t data = text.find("\"data\":\"") + 8;
  // Byte 0xF89 is 3977, whose digits stand at 7954 and 7955 of the data. The + 1 picks the low
  // one, so the byte goes from 00 to 01 and the text keeps its length.
  text[data + 2 * 0xF89 + 1] = '1';
  return text;
}

// The in-step store with one more variable, whose entry is given as JSON text.
std::string WithVariable(const std::string &entry) {
  // The entry goes in before the closing "]}", behind the mirror, and the comma is supplied here.
  // Nothing checks the entry, so a case can put broken JSON into an otherwise good store.
  std::string text = InStepText();
  return text.insert(text.size() - 2, "," + entry);
}

// Differs from the GUIDs of Setup and the mirror. Entry() and VarSetOther() share it, so a command
// built by the one finds the variable made by the other.
constexpr const char *kOtherGuid = "0B2A51C9-3D17-4E8F-9A6B-5C4D3E2F1A09";

// A variable entry named as given (JSON text inside the quotes), with
// replayable bytes of its own.
std::string Entry(const std::string &name, unsigned seed, const std::string &attributes = "7") {
  // The standard fixes the sequence of mt19937, so a seed gives the same digits on each run and
  // platform. The data depends on the seed alone, not on the name: the surrogate pair case calls
  // this again with another name to learn what the store held.
  std::mt19937 random(seed);
  std::string data;
  // Twelve digits are six bytes, so the valid offsets are 0 to 5.
  for (int i = 0; i < 12; i++) data += "0123456789abcdef"[random() % 16];
  return R"({"name":")" + name + R"(","guid":")" + kOtherGuid + R"(","attributes":)" + attributes +
         R"(,"data":")" + data + R"("})";
}

// Asks only for whole JSON with an object on top and a "variables" key; the variables themselves
// are not looked at. A file cut off in the middle fails to parse and gives false rather than an
// exception.
bool ValidStore(const std::string &text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    return doc.is_object() && doc.contains("variables");
  } catch (const nlohmann::json::exception &) {
    return false;
  }
}

// Holds the store's lock as another dxesim would: an fcntl write lock on STORE.lock.
struct LockHolder {
  // Returns once the lock is seen to be held, so a dxesim started afterwards meets it. The wait is
  // bounded at 200 probes 5 ms apart, about a second.
  explicit LockHolder(const std::string &store) : path(store + ".lock") {
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    // The zeros give l_start 0 and l_len 0, and a length of 0 means up to the end of the file
    // however long it is, so the lock covers the whole file even while it is empty.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // In a child, so that the lock is another process's, as it would be.
    child = fork();
    if (child == 0) {
      fcntl(fd, F_SETLKW, &lock);
      // The lock lasts only as long as its process, so the child sleeps here until Release() kills
      // it. Should a signal handler ever end the pause, _exit leaves without running the exit
      // handlers or flushing the buffers copied from the test process.
      pause();
      _exit(0);
    }
    // Until the child has it.
    for (int i = 0; i < 200; i++) {
      // F_GETLK overwrites its argument, with F_UNLCK as the type when nothing conflicts and with
      // the conflicting lock otherwise. Each probe therefore starts from a fresh copy of `lock`.
      struct flock probe = lock;
      fcntl(fd, F_GETLK, &probe);
      if (probe.l_type != F_UNLCK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Killing the child is what frees the lock, as the kernel drops a process's locks when it ends;
  // waitpid then returns once it is gone and leaves no zombie. Setting the pid to -1 makes a
  // second call do nothing, which matters because the --wait case releases from a thread and the
  // destructor releases again.
  void Release() {
    // The guard is needed: kill() with a pid of -1 would signal every process this user may
    // signal.
    if (child > 0) kill(child, SIGKILL), waitpid(child, nullptr, 0), child = -1;
  }
  // The lock file goes too, so a case that holds the lock must destroy its holder before the loop
  // looks for leftovers.
  ~LockHolder() {
    Release();
    unlink(path.c_str());
    close(fd);
  }
  std::string path;
  int fd;
  // The process that holds the lock, whose number the refusal message has to name; -1 after
  // Release().
  pid_t child;
};

// The members are public because the helpers below and the callbacks in the case table work on the
// fixture from outside. One fixture serves the whole table; `holder`, `releaser` and `fifoText`
// carry what a case's `arguments` callback set up over to its `check` callback, which has to wind
// it down again.
class StoreFilesCliTest : public ::testing::Test {
 public:
  std::string Path(const std::string &name) const { return (dir / name).string(); }
  // Matches ".tmp" and ".lock" anywhere in the name, not just at its end, so a temporary name with
  // a random tail is found as well. Subfolders are not searched.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.find(".lock") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  ScratchDir scratch_{"dxesim-files"};
  // Initialised from scratch_, so it must stay declared after it.
  const fs::path dir = scratch_.Path();
  std::unique_ptr<LockHolder> holder;
  // A case that starts this thread must join it in its check. Assigning to, or destroying, a
  // std::thread that is still joinable ends the whole test program.
  std::thread releaser;
  // Written by the releaser thread in the FIFO case; read it only after the join.
  std::string fifoText;
};

// kUnchanged demands the same bytes in the same inode, kWritten only that the bytes differ. What
// was written is left to the case's own check.
enum class After { kUnchanged, kWritten };

// `var set` on the test's store; on a variable of its own GUID.
std::string VarSet(StoreFilesCliTest &t, const std::string &rest) {
  // The leading "var " is what makes the loop take this as a whole command and not as options of
  // boot.
  return "var set --store " + t.Path("store.json") + " " + rest;
}
std::string VarSetOther(StoreFilesCliTest &t, const std::string &rest) {
  // The option comes before `rest`, so `rest` may begin with more options, such as --create, and
  // end with the name and the assignments.
  return VarSet(t, std::string("--guid ") + kOtherGuid + " " + rest);
}

// A scenario file in the test's folder; its option.
std::string Scenario(StoreFilesCliTest &t, const std::string &text) {
  // The temporary stream is closed at the end of this statement, so the scenario is complete on
  // disk before dxesim is started.
  std::ofstream(t.Path("scen.json"), std::ios::binary) << text;
  return "--scenario " + t.Path("scen.json");
}

// Runs the table from top to bottom, each case on a fresh folder and store. The expectations after
// a run are mostly EXPECTs, so one failing case does not hide those behind it. To add a case, add
// a row; the loop needs a change only for a new kind of command.
TEST_F(StoreFilesCliTest, EveryCaseEndsWithTheStatusTheMessageAndTheStoreAsItShould) {
  const std::string store = Path("store.json");
  struct Case {
    const char *what;
    std::string storeText;
    // After "boot --store STORE"; "!" starts a prefix for the command instead,
    // and "var "/"demo " a whole command of its own (naming the store itself).
    std::function<std::string(StoreFilesCliTest &)> arguments;
    // In this table 2 is a refusal, 0 a command or boots that ended normally, 10 a boot that wrote
    // the mirror and reset, and 14 an output that could not be written.
    int status;
    // Each one must occur somewhere in the text; their order does not count, and an empty list
    // checks nothing.
    std::vector<std::string> mentions;  // in standard error
    After after;
    // May be null. It runs after the common checks but before the search for leftovers, which
    // makes it the place to join threads and drop locks.
    std::function<void(StoreFilesCliTest &, const DxesimRun &)> check;
  } cases[] = {
      {"a quiet boot of an in-step store writes nothing", InStepText(), [](auto &) { return ""; }, 0, {},
       After::kUnchanged, nullptr},
      {"a changing boot writes the store", OutOfStepText(), [](auto &) { return ""; }, 10, {}, After::kWritten,
       nullptr},
      {"--trace naming the store is refused", OutOfStepText(),
       [](auto &t) { return "--trace " + t.Path("store.json"); }, 2, {"--store and --trace", "store"},
       After::kUnchanged, nullptr},
      {"--trace naming the store through a link is refused", OutOfStepText(),
       [](auto &t) {
         // The link has a name of its own beside the store, so `store` is still a regular file and
         // the loop compares it directly.
         fs::create_symlink(t.Path("store.json"), t.Path("alias.json"));
         return "--trace " + t.Path("alias.json");
       },
       2, {"--store and --trace"}, After::kUnchanged, nullptr},
      {"two outputs naming one file are refused", OutOfStepText(),
       [](auto &t) { return "--trace " + t.Path("out") + " --log " + t.Path("out"); }, 2, {"--trace and --log"},
       After::kUnchanged, [](auto &t, auto &) { EXPECT_FALSE(fs::exists(t.Path("out"))); }},
      {"two outputs on standard output are refused", OutOfStepText(), [](auto &) { return "--trace - --timeline -"; },
       2, {"--trace and --timeline", "standard output"}, After::kUnchanged, nullptr},
      {"-v and --log - are both standard output", OutOfStepText(), [](auto &) { return "--log - -v"; }, 2,
       {"standard output"}, After::kUnchanged, nullptr},
      {"a bad scenario runs nothing", OutOfStepText(),
       [](auto &t) {
         std::ofstream(t.Path("bad.json")) << R"({"no_such_key": 1})";
         return "--scenario " + t.Path("bad.json") + " --trace " + t.Path("t.jsonl");
       },
       2, {"bad.json", "no_such_key"}, After::kUnchanged,
       [](auto &t, auto &) { EXPECT_FALSE(fs::exists(t.Path("t.jsonl"))) << "no output is opened"; }},
      {"a store held by another process is refused with its process", OutOfStepText(),
       [](auto &t) {
         // Taken while the arguments are built, which is after the store is written and before
         // dxesim starts.
         t.holder = std::make_unique<LockHolder>(t.Path("store.json"));
         return "";
       },
       2, {"is in use by process ", "--wait"}, After::kUnchanged,
       [](auto &t, auto &run) {
         // The pid must be read before the reset below destroys the holder.
         EXPECT_NE(run.err.find("process " + std::to_string(t.holder->child)), std::string::npos) << run.err;
         t.holder.reset();
       }},
      {"--wait waits for the other process", OutOfStepText(),
       [](auto &t) {
         t.holder = std::make_unique<LockHolder>(t.Path("store.json"));
         t.releaser = std::thread([&t] {
           // Long enough for dxesim to start and find the lock taken. If the lock were released at
           // once, the case could pass without any waiting.
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           t.holder->Release();
         });
         return "--wait";
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         // Join first: the thread still uses `holder`, and resetting it earlier could leave the
         // thread with a null pointer.
         t.releaser.join();
         t.holder.reset();
       }},
      {"--trace - writes JSON Lines on standard output, dxesim's own lines on standard error", OutOfStepText(),
       [](auto &) { return "--trace -"; }, 10, {"1 boot in"}, After::kWritten,
       [](auto &, auto &run) {
         std::istringstream lines(run.out);
         size_t records = 0;
         for (std::string line; std::getline(lines, line); records++) {
           // A line of dxesim's own report mixed into the trace would fail to parse here.
           EXPECT_TRUE(nlohmann::json::accept(line)) << line;
         }
         // Without a minimum, an empty output would pass, as the loop above would have no line to
         // reject.
         EXPECT_GT(records, 10u);
       }},
      {"--timeline - and --log - write on standard output", OutOfStepText(), [](auto &) { return "--timeline -"; }, 10,
       {}, After::kWritten,
       [](auto &, auto &run) { EXPECT_TRUE(nlohmann::json::parse(run.out).at(0).at("name") == "process_name"); }},
      {"character devices are written, not replaced, and may take several outputs", OutOfStepText(),
       [](auto &) { return "--trace /dev/null --timeline /dev/null --log /dev/zero"; }, 10, {}, After::kWritten,
       [](auto &, auto &) {
         struct stat st{};
         ASSERT_EQ(stat("/dev/null", &st), 0);
         // Had dxesim renamed a finished file over the path, as one does to replace a regular
         // file, this would no longer be a character device.
         EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is still the device";
       }},
      {"a FIFO is written, not replaced", OutOfStepText(),
       [](auto &t) {
         mkfifo(t.Path("fifo").c_str(), 0600);
         // Opening either end of a FIFO blocks until the other is opened, so the reader needs a
         // thread of its own. Whether it or dxesim gets there first makes no difference.
         t.releaser = std::thread([&t] { t.fifoText = Read(t.Path("fifo")); });
         return "--timeline " + t.Path("fifo");
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         // The join waits for the end of the FIFO's data, after which fifoText is complete and may
         // be read here.
         t.releaser.join();
         EXPECT_TRUE(fs::is_fifo(t.Path("fifo")));
         EXPECT_TRUE(nlohmann::json::parse(t.fifoText).at(0).at("name") == "process_name");
       }},
      {"a linked store is written through to its target", OutOfStepText(),
       [](auto &t) {
         fs::rename(t.Path("store.json"), t.Path("target.json"));
         // The target is relative and so resolves in the link's own folder. The loop sees that the
         // store has become a link and reads target.json for its comparisons.
         fs::create_symlink("target.json", t.Path("store.json"));
         return "";
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         EXPECT_TRUE(fs::is_symlink(t.Path("store.json"))) << "the link stays a link";
         EXPECT_NE(Read(t.Path("target.json")), OutOfStepText()) << "the target holds the new store";
       }},
      {"a file-size limit is a write failure with its own status", OutOfStepText(),
       [](auto &) { return "!prlimit --fsize=16384"; }, 14, {"store.json", "File too large", "held before"},
       After::kUnchanged, nullptr},
      {"a full device is a write failure naming the file", OutOfStepText(), [](auto &) { return "--trace /dev/full"; },
       14, {"/dev/full", "No space left on device"}, After::kWritten, nullptr},
      {"the store keeps its mode", OutOfStepText(),
       [](auto &t) {
         // Mode 0640, which the usual umask of 022 would not give a newly made file (0644), so a
         // store replaced without copying the mode would show.
         fs::permissions(t.Path("store.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         return "";
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         EXPECT_EQ(fs::status(t.Path("store.json")).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       }},

      // One number syntax: decimal or 0x hex, nothing else, in range, on the command line...
      {"--boots 010 is refused: no octal, and no decimal ten either", OutOfStepText(),
       [](auto &) { return "--boots 010"; }, 2, {"--boots", "\"010\" has a leading zero", "no octal"},
       After::kUnchanged, nullptr},
      {"--boots +3 is refused: no signs", OutOfStepText(), [](auto &) { return "--boots +3"; }, 2,
       {"--boots", "\"+3\" has a sign"}, After::kUnchanged, nullptr},
      {"--boots ' 3' is refused: no blanks", OutOfStepText(), [](auto &) { return "--boots ' 3'"; }, 2,
       {"--boots", "\" 3\" has a blank"}, After::kUnchanged, nullptr},
      {"--boots '' is refused: no empty text", OutOfStepText(), [](auto &) { return "--boots ''"; }, 2,
       {"--boots", "an empty text is not a number"}, After::kUnchanged, nullptr},
      {"--boots 3x is refused", OutOfStepText(), [](auto &) { return "--boots 3x"; }, 2,
       {"--boots", "\"3x\" is not a number"}, After::kUnchanged, nullptr},
      {"--boots 2^32 is out of range", OutOfStepText(), [](auto &) { return "--boots 4294967296"; }, 2,
       {"--boots", "4294967296 is out of range 1..0xFFFFFFFF"}, After::kUnchanged, nullptr},
      {"--boots 0 is out of range", OutOfStepText(), [](auto &) { return "--boots 0"; }, 2,
       {"--boots", "0 is out of range 1..0xFFFFFFFF"}, After::kUnchanged, nullptr},
      {"--max-boots 0x0 is out of range", OutOfStepText(), [](auto &) { return "--until-quiet --max-boots 0x0"; }, 2,
       {"--max-boots", "0x0 is out of range 1..0xFFFFFFFF"}, After::kUnchanged, nullptr},
      {"--boots 0X3 is hex three: upper-case 0X is accepted", OutOfStepText(),
       [](auto &t) { return "--boots 0X3 --trace " + t.Path("t.jsonl"); }, 0, {}, After::kWritten,
       [](auto &t, auto &) {
         std::istringstream lines(Read(t.Path("t.jsonl")));
         int ends = 0;
         // A record without "kind" yields null, which equals no string and adds 0; each boot_end
         // adds 1. Three boots must therefore give exactly 3.
         for (std::string line; std::getline(lines, line);) ends += nlohmann::json::parse(line)["kind"] == "boot_end";
         EXPECT_EQ(ends, 3);
       }},
      {"--timeline-boots 02 is refused like every number", OutOfStepText(),
       [](auto &t) { return "--timeline " + t.Path("tl.json") + " --timeline-boots 02"; }, 2,
       {"--timeline-boots 02", "leading zero"}, After::kUnchanged,
       [](auto &t, auto &) { EXPECT_FALSE(fs::exists(t.Path("tl.json"))); }},
      {"var set: an offset 010 is refused", InStepText(),
       [](auto &t) { return VarSet(t, "Setup 010=0x1"); }, 2,
       {"010=0x1 (offset)", "\"010\" has a leading zero"}, After::kUnchanged, nullptr},
      {"var set: a value beyond a byte is refused", InStepText(),
       [](auto &t) { return VarSet(t, "Setup 0xF89=0x100"); }, 2,
       {"0xF89=0x100 (value)", "0x100 is out of range 0..255"}, After::kUnchanged, nullptr},
      {"var set: an offset beyond 16 bits is refused", InStepText(),
       [](auto &t) { return VarSet(t, "Setup 0x10000=1"); }, 2,
       {"0x10000=1 (offset)", "0x10000 is out of range 0..65535"}, After::kUnchanged, nullptr},
      {"var set: hex offset and value, either case, are written", InStepText(),
       [](auto &t) { return VarSet(t, "Setup 0XF8a=0xAb 0xf89=1"); }, 0, {},
       After::kWritten,
       [](auto &, auto &run) { EXPECT_EQ(run.out, "Setup 0xf8a: 0x0 -> 0xab\nSetup 0xf89: 0x0 -> 0x1\n"); }},
      {"var set --create beyond 64 KiB is refused, not attempted", InStepText(),
       [](auto &t) { return VarSetOther(t, "--create 99999999999 Big 0=1"); },
       2, {"--create", "99999999999 is out of range 1..65536"}, After::kUnchanged, nullptr},
      {"var set --create beyond 64 bits is refused", InStepText(),
       [](auto &t) { return VarSetOther(t, "--create 0x10000000000000000 Big 0=1"); },
       2, {"--create", "0x10000000000000000 is beyond 64 bits"}, After::kUnchanged, nullptr},
      {"var set --create 0x10000 makes a variable of 64 KiB", InStepText(),
       [](auto &t) { return VarSetOther(t, "--create 0x10000 Big 0xFFFF=0x5A"); },
       0, {}, After::kWritten,
       [](auto &t, auto &) {
         const nlohmann::json doc = nlohmann::json::parse(Read(t.Path("store.json")));
         // Index 2 is the new variable, behind Setup and the mirror.
         const std::string data = doc["variables"][2]["data"];
         EXPECT_EQ(data.size(), 2u * 65536);
         // Offset 0xFFFF is 65535, the last of the 65536 bytes, so its value is the last two
         // digits, written in lower case.
         EXPECT_EQ(data.substr(data.size() - 2), "5a");
       }},
      {"var set --attributes 0x80 is out of range", InStepText(),
       [](auto &t) { return VarSetOther(t, "--create 4 --attributes 0x80 New 0=1"); },
       2, {"--attributes", "0x80 is out of range 0..127"}, After::kUnchanged, nullptr},
      {"var set --attributes 07 is refused", InStepText(),
       [](auto &t) { return VarSetOther(t, "--create 4 --attributes 07 New 0=1"); },
       2, {"--attributes", "\"07\" has a leading zero"}, After::kUnchanged, nullptr},
      // ... and in a scenario, each width, naming the file and the key.
      {"a scenario's 01770 is refused in settings", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugSerialBase": "01770"}})"); }, 2,
       {"scen.json", "settings.DebugSerialBase", "leading zero"}, After::kUnchanged, nullptr},
      {"a scenario's 01770 is refused for the UART too", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"machine": {"devices": {"uart": "01770"}}})"); }, 2,
       {"scen.json", "machine.devices.uart", "leading zero"}, After::kUnchanged, nullptr},
      {"a scenario number with a blank is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"machine": {"devices": {"uart": " 0x3f8"}}})"); }, 2,
       {"scen.json", "machine.devices.uart", "has a blank"}, After::kUnchanged, nullptr},
      {"a scenario number with a sign is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugSerialBase": "+1016"}})"); }, 2,
       {"scen.json", "settings.DebugSerialBase", "has a sign"}, After::kUnchanged, nullptr},
      {"a negative JSON number is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugPrintEnable": -1}})"); }, 2,
       {"scen.json", "settings.DebugPrintEnable", "-1 is negative"}, After::kUnchanged, nullptr},
      {"an 8-bit setting beyond 8 bits is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugPrintEnable": "0x100"}})"); }, 2,
       {"scen.json", "settings.DebugPrintEnable", "0x100 is out of range 0..255"}, After::kUnchanged, nullptr},
      {"a 16-bit answer beyond 16 bits is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"machine": {"debugger_answer": 65536}})"); }, 2,
       {"scen.json", "machine.debugger_answer", "65536 is out of range 0..65535"}, After::kUnchanged, nullptr},
      {"a 32-bit count beyond 32 bits is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"uart": {"ready_after_reads": "0x100000000"}})"); }, 2,
       {"scen.json", "uart.ready_after_reads", "0x100000000 is out of range 0..0xFFFFFFFF"}, After::kUnchanged,
       nullptr},
      {"a 64-bit mask beyond 64 bits, as text, is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugFilterMask": "18446744073709551616"}})"); }, 2,
       {"scen.json", "settings.DebugFilterMask", "18446744073709551616 is beyond 64 bits"}, After::kUnchanged,
       nullptr},
      {"a JSON number beyond 64 bits in a scenario is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugFilterMask": 18446744073709551616}})"); }, 2,
       {"scen.json", "key 'settings.DebugFilterMask'", "18446744073709551616 is beyond 64 bits"},
       After::kUnchanged, nullptr},
      {"a JSON number beyond even a double in a scenario is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"faults": [{"service": "GetVariable", "call": 1e999}]})"); }, 2,
       {"scen.json", "key 'faults[0].call'", "not valid JSON", "1e999"}, After::kUnchanged, nullptr},
      {"a key given twice in a scenario is refused", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugPrintEnable": 1, "DebugPrintEnable": 0}})"); }, 2,
       {"scen.json", "key 'settings.DebugPrintEnable'", "given twice"}, After::kUnchanged, nullptr},
      {"a 0x number in range is taken", OutOfStepText(),
       [](auto &t) { return Scenario(t, R"({"settings": {"DebugSerialBase": "0X2F8", "DebugPrintEnable": "0x0"}})"); },
       10, {}, After::kWritten, nullptr},
      // The store: numbers, keys given twice, names UTF-16 cannot hold.
      {"a store number beyond 64 bits is refused", WithVariable(Entry("Odd", 1, "18446744073709551617")),
       [](auto &) { return ""; }, 2, {"store.json", "key 'variables[2].attributes'", "beyond 64 bits"},
       After::kUnchanged, nullptr},
      {"a store's octal-looking number is refused", WithVariable(Entry("Odd", 2, "\"07\"")),
       [](auto &) { return ""; }, 2, {"store.json", "key 'variables[2].attributes'", "leading zero"},
       After::kUnchanged, nullptr},
      {"a store's attributes out of range are refused", WithVariable(Entry("Odd", 3, "128")),
       [](auto &) { return ""; }, 2, {"store.json", "key 'variables[2].attributes'", "128 is out of range 0..127"},
       After::kUnchanged, nullptr},
      {"a key given twice in a store variable is refused",
       [] {
         std::string entry = Entry("Odd", 4);
         // size() - 1 is the position of the closing brace, so the second "attributes" lands
         // inside the same object, after "data".
         return WithVariable(entry.insert(entry.size() - 1, R"(,"attributes":3)"));
       }(),
       [](auto &) { return ""; }, 2, {"store.json", "key 'variables[2].attributes'", "given twice"},
       After::kUnchanged, nullptr},
      {"a top-level key given twice in a store is refused",
       [] {
         std::string text = InStepText();
         // Goes between the final "]" and "}", which puts both keys in the top-level object and
         // not in the variables array.
         return text.insert(text.size() - 1, R"(,"tokens":[],"tokens":[])");
       }(),
       [](auto &) { return ""; }, 2, {"store.json", "key 'tokens'", "given twice"}, After::kUnchanged, nullptr},
      {"a lone high surrogate in a store name is refused", WithVariable(Entry(R"(Odd\ud800)", 5)),
       [](auto &) { return ""; }, 2, {"store.json", "key 'variables[2].name'", "not valid JSON", "surrogate"},
       After::kUnchanged, nullptr},
      {"a lone low surrogate in a store name is refused", WithVariable(Entry(R"(\udc00Odd)", 6)),
       [](auto &) { return ""; }, 2, {"store.json", "key 'variables[2].name'", "not valid JSON", "surrogate"},
       After::kUnchanged, nullptr},
      {"invalid UTF-8 in a store name is refused", WithVariable(Entry("Odd\xff", 7)), [](auto &) { return ""; }, 2,
       {"store.json", "key 'variables[2].name'", "not valid JSON", "UTF-8"}, After::kUnchanged, nullptr},
      {"a NUL in a store name is refused", WithVariable(Entry(R"(Odd\u0000)", 8)), [](auto &) { return ""; }, 2,
       {"store.json", "key 'variables[2].name'", "without NUL"}, After::kUnchanged, nullptr},
      {"a name beyond the BMP (a surrogate pair) is kept and can be set", WithVariable(Entry(R"(Odd\ud83d\ude00)", 9)),
       [](auto &t) { return VarSetOther(t, "Odd\xF0\x9F\x98\x80 0x5=0xEE"); },
       0, {}, After::kWritten,
       [](auto &t, auto &run) {
         EXPECT_EQ(run.out, "Odd\xF0\x9F\x98\x80 0x5: 0x" + [] {
           // Seed 9 is the one the store's entry was made with, so these are the same twelve
           // digits although the name differs.
           std::string entry = Entry("x", 9);
           const std::string data = entry.substr(entry.find("\"data\":\"") + 8, 12);
           // Offset 5 is the sixth and last byte, at digits 10 and 11.
           const std::string old = data.substr(10, 2);
           // The report prints hex without a leading zero: 0a is expected as "a", 00 as "0", and
           // 5a stays as it is.
           return std::string(old[0] == '0' ? old.substr(1) : old);
         }() + " -> 0xee\n");
         const nlohmann::json doc = nlohmann::json::parse(Read(t.Path("store.json")));
         // The escapes d83d and de00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is
         // F0 9F 98 80 in UTF-8, the bytes the command line used.
         EXPECT_EQ(doc["variables"][2]["name"], "Odd\xF0\x9F\x98\x80");
         // Taken to the end of the string, so this also shows that the data is still six bytes
         // long.
         EXPECT_EQ(doc["variables"][2]["data"].get<std::string>().substr(10), "ee");
       }},
      {"a variable name on the command line that is not UTF-8 is refused", InStepText(),
       [](auto &t) { return VarSetOther(t, "--create 4 \"$(printf 'Odd\\355\\240\\200')\" 0=1"); },
       2, {"a variable name must be UTF-8"}, After::kUnchanged, nullptr},
      // demo makes a new store: it replaces an existing file only when told.
      {"demo --store on an existing file is refused", InStepText(),
       [](auto &t) { return "demo --store " + t.Path("store.json"); }, 2, {"store.json", "a file is there", "--force"},
       After::kUnchanged, nullptr},
      {"demo --store --force replaces it", InStepText(),
       [](auto &t) { return "demo -q --force --store " + t.Path("store.json"); }, 0, {}, After::kWritten, nullptr},
  };
  for (Case &c : cases) {
    // Adds the case's description to each failure reported in this round.
    SCOPED_TRACE(c.what);
    // Cases reuse names such as t.jsonl and scen.json, and some check that a file does not exist,
    // so nothing may survive from the case before.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(store, std::ios::binary) << c.storeText;
    // Taken before the arguments are built, since that step may rename the store or change its
    // mode.
    struct stat before{};
    ASSERT_EQ(stat(store.c_str(), &before), 0);
    // Call this once per case, and at this point: the callbacks also create links, locks, threads
    // and files, for which the store must already exist.
    std::string arguments = c.arguments(*this);
    std::string prefix;
    // "!prlimit --fsize=16384" becomes the prefix "prlimit --fsize=16384", and with the arguments
    // cleared the command is a plain boot of the store.
    if (!arguments.empty() && arguments[0] == '!') prefix = arguments.substr(1), arguments.clear();
    // Can only be decided now, as the callback may just have turned the store into a link. The
    // name target.json is fixed here and in that case; change both together.
    const std::string storeFile = fs::is_symlink(store) ? Path("target.json") : store;
    // rfind with position 0 can match only at the start, so this is a test for a prefix. Such
    // commands name the store themselves and get no "boot --store" in front.
    const bool whole = arguments.rfind("var ", 0) == 0 || arguments.rfind("demo ", 0) == 0;
    const DxesimRun run = RunDxesim(whole ? arguments : "boot --store " + store + " " + arguments, false, false, prefix);
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    for (const std::string &mention : c.mentions) EXPECT_NE(run.err.find(mention), std::string::npos) << run.err;
    const std::string after = Read(storeFile);
    // The second half is for cases that start from a store dxesim must refuse, such as one with
    // invalid UTF-8 in a name: that text never parses and has to stay as it was.
    EXPECT_TRUE(ValidStore(after) || after == c.storeText) << "a valid store, or the bad one as it was";
    struct stat now{};
    ASSERT_EQ(stat(storeFile.c_str(), &now), 0);
    if (c.after == After::kUnchanged) {
      EXPECT_EQ(after, c.storeText) << "the store's bytes are as they were";
      // Equal bytes alone would not show a replacement by an identical copy; a new file in its
      // place has another inode.
      EXPECT_EQ(now.st_ino, before.st_ino) << "the file was not replaced";
    } else {
      EXPECT_NE(after, c.storeText) << "the boot's change was written";
    }
    if (c.check) c.check(*this, run);
    // Must stay after the check, because a case's LockHolder keeps the .lock file until its check
    // resets it.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "no temporary or lock file is left";
  }
}

}  // namespace
}  // namespace dxesim::test
