// The store file: round trip, atomic replace, strict reading.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "sim/trace/PlatformGuids.h"
#include "sim/firmware/StoreFile.h"
#include "sim/firmware/VariableStore.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

// Drives VariableStore through real files in a scratch directory and through JSON text in memory.
// Stores are filled with Put and PutToken, written with Save and read back with Load or
// FromJsonText; the checks compare lookups, serialised text, raw file bytes and the file mode. One
// test makes the operating system refuse a write, so it changes process-wide state, the file-size
// limit and the SIGXFSZ handler, and puts both back before it checks the outcome.
class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir / "store.json").string(); }
  // Reads through the stream buffer, so whitespace is kept and two results can be compared
  // exactly; a file that cannot be opened gives an empty string.
  static std::string Read(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ScratchDir scratch_{"dxesim-store"};
  // Initialised from scratch_, so it must stay declared after it: members are constructed in
  // declaration order.
  const fs::path dir = scratch_.Path();
};

TEST_F(StoreTest, SaveThenLoadGivesTheSameVariablesAndTokens) {
  VariableStore store;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, {0x00, 0xFF, 0x10}});
  store.Put({u"Empty", dxesim::kSetupSspVariableGuid, 3, {}});
  store.PutToken({0x000A0001, 3, 0x1234, 16});
  store.Save(Path());
  VariableStore loaded = VariableStore::Load(Path());
  EXPECT_EQ(loaded.ToJsonText(), store.ToJsonText());
  ASSERT_NE(loaded.Find(u"Setup", dxesim::kSetupVariableGuid), nullptr);
  EXPECT_EQ(loaded.Find(u"Setup", dxesim::kSetupVariableGuid)->data, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
  ASSERT_NE(loaded.FindToken(3, 0x000A0001), nullptr);
  EXPECT_EQ(loaded.FindToken(3, 0x000A0001)->value, 0x1234u);
  EXPECT_TRUE(VariableStore::Load((dir / "absent.json").string()).Variables().empty()) << "a missing file is empty";
}

TEST_F(StoreTest, AFailedSaveLeavesTheOldFileWholeNoTemporaryFileAndTheModeKept) {
  VariableStore old;
  old.Put({u"Setup", dxesim::kSetupVariableGuid, 7, {1}});
  old.Save(Path());
  fs::permissions(Path(), fs::perms::owner_read | fs::perms::group_read);
  const std::string before = Read(Path());
  // A file-size limit below the new file's size: the write fails with EFBIG.
  VariableStore next;
  next.Put({u"Setup", dxesim::kSetupVariableGuid, 7, std::vector<uint8_t>(512, 2)});
  struct rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ ends the process by default; when it is ignored, the oversized write returns EFBIG,
  // which Save can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // The copy keeps the hard limit as it was, so an unprivileged process may raise the soft limit
  // again afterwards.
  struct rlimit tight = saved;
  tight.rlim_cur = before.size() + 16;
  setrlimit(RLIMIT_FSIZE, &tight);
  std::string message;
  try {
    next.Save(Path());
  } catch (const StoreWriteError &e) {
    message = e.what();
  }
  // Restored before the checks, since the limit also applies to a regular file that the test
  // output is redirected to.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  // If Save does not throw, message is still empty and both searches fail.
  EXPECT_NE(message.find(Path()), std::string::npos) << message;
  EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << message;
  EXPECT_EQ(Read(Path()), before);
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file is left";

  // The target is now mode 0440, without a write bit, and the save must still succeed: a rename
  // over it needs write permission on the directory, not on the file.
  next.Save(Path());
  EXPECT_NE(Read(Path()), before);
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read)
      << "the store keeps its mode";
}

TEST_F(StoreTest, AMalformedStoreIsAnErrorNamingTheKey) {
  struct Case {
    const char *text;
    const char *mentions;
  } cases[] = {
      {"[]", "expected an object"},
      {"{\"variable\": []}", "'variable'"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"nope\", \"attributes\": 7, \"data\": \"\"}]}",
       "variables[0].guid"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\", \"attributes\": 7, "
       "\"data\": \"abc\"}]}",
       "variables[0].data"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\", \"attributes\": 256, "
       "\"data\": \"\"}]}",
       "variables[0].attributes"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\", \"data\": \"\"}]}",
       "variables[0].attributes"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\", \"attributes\": 7, "
       "\"data\": \"\", \"size\": 1}]}",
       "variables[0].size"},
      {"{\"tokens\": [{\"token\": \"0x1\", \"scope\": 3, \"value\": \"0x100\", \"width\": 8}]}", "tokens[0].value"},
      {"{\"tokens\": [{\"token\": \"0x1\", \"scope\": 3, \"value\": \"0x1\", \"width\": 12}]}", "tokens[0].width"},
      {"{\"variables\": [", "not valid JSON"},
  };
  // The limits are tried just past the edge: 0x100 is 256, one more than width 8 can hold, so the
  // error must name tokens[0].value. Unknown keys and absent ones are named in the same way.
  for (const Case &c : cases) {
    try {
      VariableStore::FromJsonText(c.text, "s.json");
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const StoreError &e) {
      EXPECT_NE(std::string(e.what()).find("s.json: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dxesim::test
