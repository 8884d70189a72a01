// The store file's write path with each of its system calls failing in turn:
// until the rename, the old file stays whole, no temporary file or descriptor
// is left and the next write still happens; after it, the new store stands.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/firmware/StoreFile.h"
#include "sim/firmware/StoreFileCalls.h"
#include "sim/firmware/VariableStore.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

// The setup variable's vendor GUID, EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9.
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// Writes go out in pieces of this many bytes, so that the write loop runs.
constexpr size_t kWritePiece = 61;

// The plan of the calls under test: which call fails, how, and every call made.
struct Plan {
  std::string failing;  // "open", "fchmod", "write", "fsync", "close", "rename"
  int number = 0;       // which call of that name fails (from 1)
  int error = 0;        // the errno it fails with
  std::vector<std::string> made;
  std::map<std::string, int> counts;
} gPlan;

// Counts the call; true when this is the one that fails (errno set).
bool Fails(const char *name) {
  gPlan.made.emplace_back(name);
  if (gPlan.failing != name || ++gPlan.counts[name] != gPlan.number) return false;
  errno = gPlan.error;
  return true;
}

int FakeOpen(const char *path, int flags, mode_t mode) { return Fails("open") ? -1 : ::open(path, flags, mode); }
int FakeFchmod(int fd, mode_t mode) { return Fails("fchmod") ? -1 : ::fchmod(fd, mode); }
ssize_t FakeWrite(int fd, const void *data, size_t size) {
  if (Fails("write")) return -1;
  return ::write(fd, data, std::min(size, kWritePiece));
}
int FakeFsync(int fd) { return Fails("fsync") ? -1 : ::fsync(fd); }
// A failed close still releases the descriptor, as on Linux.
int FakeClose(int fd) {
  const bool fails = Fails("close");
  const int result = ::close(fd);
  return fails ? (errno = gPlan.error, -1) : result;
}
int FakeRename(const char *from, const char *to) { return Fails("rename") ? -1 : std::rename(from, to); }

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) count++;
  return count;
}

std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoreWritePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreFileSystemCalls() = {FakeOpen, FakeFchmod, FakeWrite, FakeFsync, FakeClose, FakeRename};
    gPlan = Plan{};
  }
  void TearDown() override { StoreFileSystemCalls() = SystemStoreFileCalls(); }

  // A store of a few variables of seeded sizes and bytes.
  static VariableStore Seeded(std::mt19937_64 &random) {
    VariableStore store;
    const char16_t *names[] = {u"Setup", u"SetupSsp", u"Lang", u"Timeout"};
    for (const char16_t *name : names) {
      std::vector<uint8_t> data(random() % 300);
      for (uint8_t &byte : data) byte = static_cast<uint8_t>(random());
      store.Put({name, kSetupGuid, static_cast<uint32_t>(random() % 8), data});
    }
    store.PutToken({static_cast<uint32_t>(random()), 3, random() & 0xFFFF, 16});
    return store;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(scratch_.Path())) {
      if (entry.path().filename() != "store.json") names.push_back(entry.path().filename());
    }
    return names;
  }

  ScratchDir scratch_{"dxesim-store-write"};
  const std::string path_ = (scratch_.Path() / "store.json").string();
};

TEST_F(StoreWritePathTest, ItsCallsAreMadeInTheOrderThatLeavesOneWholeFile) {
  const uint64_t seed = testsupport::ReplayableSeed("STORE_WRITE_SEED");
  SCOPED_TRACE("STORE_WRITE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  StoreFile file(path_);
  file.Replace(Seeded(random));  // a file to replace, so the mode is kept
  const VariableStore next = Seeded(random);
  const size_t pieces = (next.ToJsonText().size() + kWritePiece - 1) / kWritePiece;
  gPlan.made.clear();
  file.Replace(next);
  // The temporary file: opened, given the old mode, written, synced, closed,
  // renamed over the store; then the directory, synced so the rename lasts.
  std::vector<std::string> expected = {"open", "fchmod"};
  expected.insert(expected.end(), pieces, "write");
  expected.insert(expected.end(), {"fsync", "close", "rename", "open", "fsync", "close"});
  EXPECT_EQ(gPlan.made, expected);
  EXPECT_EQ(Read(path_), next.ToJsonText());
}

TEST_F(StoreWritePathTest, EachCallFailingInTurnLeavesTheOldStoreOrTheNewOneWhole) {
  struct Case {
    const char *call;
    int number;
    int error;
    const char *step;  // named in the message; nullptr: the write succeeds
  } cases[] = {
      {"open", 1, EACCES, "temporary file in"},
      {"fchmod", 1, EPERM, "keeping its mode"},
      {"write", 1, ENOSPC, "writing"},
      {"write", 3, EIO, "writing"},  // after two pieces are out
      {"write", 2, EINTR, nullptr},  // interrupted: written on
      {"fsync", 1, EIO, "syncing"},
      {"close", 1, EIO, "closing"},
      {"rename", 1, EXDEV, "replacing"},
      // Once the rename is done the new store stands, synced or not.
      {"open", 2, EMFILE, nullptr},
      {"fsync", 2, EIO, nullptr},
      {"close", 2, EIO, nullptr},
  };
  const uint64_t seed = testsupport::ReplayableSeed("STORE_WRITE_SEED");
  SCOPED_TRACE("STORE_WRITE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " call " + std::to_string(c.number) + " fails");
    fs::remove(path_);
    const VariableStore old = Seeded(random);
    VariableStore next = Seeded(random);
    next.Put({u"Marker", kSetupGuid, 7, {static_cast<uint8_t>(random())}});  // always differs from old
    StoreFile file(path_);
    file.Replace(old);
    file.Load();
    const std::string before = Read(path_);
    const size_t descriptors = OpenDescriptors();
    gPlan.failing = c.call;
    gPlan.number = c.number;
    gPlan.error = c.error;
    gPlan.counts.clear();
    std::string message;
    try {
      file.ReplaceIfChanged(next);
    } catch (const StoreWriteError &e) {
      message = e.what();
    }
    gPlan.failing.clear();
    EXPECT_EQ(OpenDescriptors(), descriptors) << "no descriptor is left open";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "no temporary file is left";
    if (c.step == nullptr) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(Read(path_), next.ToJsonText());
      EXPECT_FALSE(file.ReplaceIfChanged(next)) << "the file is known to hold the new store";
      continue;
    }
    EXPECT_NE(message.find(path_ + ": cannot write the store ("), std::string::npos) << message;
    EXPECT_NE(message.find(c.step), std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(c.error)), std::string::npos) << message;
    EXPECT_EQ(Read(path_), before) << "the old store is whole";
    EXPECT_TRUE(file.ReplaceIfChanged(next)) << "the failed write is not taken for done";
    EXPECT_EQ(Read(path_), next.ToJsonText());
  }
}

TEST_F(StoreWritePathTest, AChangeOfAttributesAloneIsWritten) {
  const uint64_t seed = testsupport::ReplayableSeed("STORE_WRITE_SEED");
  SCOPED_TRACE("STORE_WRITE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  VariableStore store = Seeded(random);
  StoreFile file(path_);
  file.Replace(store);
  ASSERT_FALSE(file.ReplaceIfChanged(store));
  for (uint32_t attributes : {1u, 3u, 7u, 0x27u}) {
    Variable changed = store.Variables()[random() % store.Variables().size()];
    if (changed.attributes == attributes) continue;
    changed.attributes = attributes;
    store.Put(changed);
    EXPECT_TRUE(file.ReplaceIfChanged(store)) << "attributes " << attributes;
    const VariableStore loaded = StoreFile(path_).Load();
    ASSERT_NE(loaded.Find(changed.name, kSetupGuid), nullptr);
    EXPECT_EQ(loaded.Find(changed.name, kSetupGuid)->attributes, attributes);
    EXPECT_EQ(loaded.Find(changed.name, kSetupGuid)->data, changed.data);
  }
}

}  // namespace
}  // namespace dxesim::test
