// What dxesim does to the files a user names: one writer per store, links
// followed, outputs that are no regular files written in place, "-" for
// standard output, refusals before anything runs, write failures with their
// own status and the old store intact. Every case checks the store's bytes
// before and after.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DxesimProcess.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setup and the mirror in step: a boot completes and changes nothing. Written
// compactly, unlike dxesim's own layout, so a rewrite would show.
std::string InStepText() {
  return R"({"variables":[{"name":"Setup","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,"data":")" +
         std::string(4026 * 2, '0') +
         R"("},{"name":"KivSetupSSP","guid":"3A997502-647A-4C82-998E-52EF9486A247","attributes":7,"data":")" +
         std::string(1668 * 2, '0') + R"("}]})";
}
// Setup byte 0xF89 out of step with its mirror: the boot writes the mirror and resets.
std::string OutOfStepText() {
  std::string text = InStepText();
  const size_t data = text.find("\"data\":\"") + 8;
  text[data + 2 * 0xF89 + 1] = '1';
  return text;
}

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
  explicit LockHolder(const std::string &store) : path(store + ".lock") {
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // In a child, so that the lock is another process's, as it would be.
    child = fork();
    if (child == 0) {
      fcntl(fd, F_SETLKW, &lock);
      pause();
      _exit(0);
    }
    // Until the child has it.
    for (int i = 0; i < 200; i++) {
      struct flock probe = lock;
      fcntl(fd, F_GETLK, &probe);
      if (probe.l_type != F_UNLCK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Release() {
    if (child > 0) kill(child, SIGKILL), waitpid(child, nullptr, 0), child = -1;
  }
  ~LockHolder() {
    Release();
    unlink(path.c_str());
    close(fd);
  }
  std::string path;
  int fd;
  pid_t child;
};

class StoreFilesCliTest : public ::testing::Test {
 public:
  StoreFilesCliTest() : dir(fs::temp_directory_path() / ("dxesim-files-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~StoreFilesCliTest() override { fs::remove_all(dir); }
  std::string Path(const std::string &name) const { return (dir / name).string(); }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.find(".lock") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  fs::path dir;
  std::unique_ptr<LockHolder> holder;
  std::thread releaser;
  std::string fifoText;
};

enum class After { kUnchanged, kWritten };

TEST_F(StoreFilesCliTest, EveryCaseEndsWithTheStatusTheMessageAndTheStoreAsItShould) {
  const std::string store = Path("store.json");
  struct Case {
    const char *what;
    std::string storeText;
    std::function<std::string(StoreFilesCliTest &)> arguments;  // after "boot --store STORE" unless it starts with "!"
    int status;
    std::vector<std::string> mentions;  // in standard error
    After after;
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
         t.holder = std::make_unique<LockHolder>(t.Path("store.json"));
         return "";
       },
       2, {"is in use by process ", "--wait"}, After::kUnchanged,
       [](auto &t, auto &run) {
         EXPECT_NE(run.err.find("process " + std::to_string(t.holder->child)), std::string::npos) << run.err;
         t.holder.reset();
       }},
      {"--wait waits for the other process", OutOfStepText(),
       [](auto &t) {
         t.holder = std::make_unique<LockHolder>(t.Path("store.json"));
         t.releaser = std::thread([&t] {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           t.holder->Release();
         });
         return "--wait";
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         t.releaser.join();
         t.holder.reset();
       }},
      {"--trace - writes JSON Lines on standard output, dxesim's own lines on standard error", OutOfStepText(),
       [](auto &) { return "--trace -"; }, 10, {"1 boot in"}, After::kWritten,
       [](auto &, auto &run) {
         std::istringstream lines(run.out);
         size_t records = 0;
         for (std::string line; std::getline(lines, line); records++) {
           EXPECT_NO_THROW((void)nlohmann::json::parse(line)) << line;
         }
         EXPECT_GT(records, 10u);
       }},
      {"--timeline - and --log - write on standard output", OutOfStepText(), [](auto &) { return "--timeline -"; }, 10,
       {}, After::kWritten,
       [](auto &, auto &run) { EXPECT_TRUE(nlohmann::json::parse(run.out).contains("traceEvents")); }},
      {"character devices are written, not replaced, and may take several outputs", OutOfStepText(),
       [](auto &) { return "--trace /dev/null --timeline /dev/null --log /dev/zero"; }, 10, {}, After::kWritten,
       [](auto &, auto &) {
         struct stat st{};
         ASSERT_EQ(stat("/dev/null", &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is still the device";
       }},
      {"a FIFO is written, not replaced", OutOfStepText(),
       [](auto &t) {
         mkfifo(t.Path("fifo").c_str(), 0600);
         t.releaser = std::thread([&t] { t.fifoText = Read(t.Path("fifo")); });
         return "--timeline " + t.Path("fifo");
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         t.releaser.join();
         EXPECT_TRUE(fs::is_fifo(t.Path("fifo")));
         EXPECT_TRUE(nlohmann::json::parse(t.fifoText).contains("traceEvents"));
       }},
      {"a linked store is written through to its target", OutOfStepText(),
       [](auto &t) {
         fs::rename(t.Path("store.json"), t.Path("target.json"));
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
         fs::permissions(t.Path("store.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         return "";
       },
       10, {}, After::kWritten,
       [](auto &t, auto &) {
         EXPECT_EQ(fs::status(t.Path("store.json")).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       }},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(store, std::ios::binary) << c.storeText;
    struct stat before{};
    ASSERT_EQ(stat(store.c_str(), &before), 0);
    std::string arguments = c.arguments(*this);
    std::string prefix;
    if (!arguments.empty() && arguments[0] == '!') prefix = arguments.substr(1), arguments.clear();
    const std::string storeFile = fs::is_symlink(store) ? Path("target.json") : store;
    const DxesimRun run = RunDxesim("boot --store " + store + " " + arguments, false, false, prefix);
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    for (const std::string &mention : c.mentions) EXPECT_NE(run.err.find(mention), std::string::npos) << run.err;
    const std::string after = Read(storeFile);
    EXPECT_TRUE(ValidStore(after));
    struct stat now{};
    ASSERT_EQ(stat(storeFile.c_str(), &now), 0);
    if (c.after == After::kUnchanged) {
      EXPECT_EQ(after, c.storeText) << "the store's bytes are as they were";
      EXPECT_EQ(now.st_ino, before.st_ino) << "the file was not replaced";
    } else {
      EXPECT_NE(after, c.storeText) << "the boot's change was written";
    }
    if (c.check) c.check(*this, run);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "no temporary or lock file is left";
  }
}

}  // namespace
}  // namespace dxesim::test
