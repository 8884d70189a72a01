// Two dxesim processes on one store, round after round, and dxesim killed at
// random moments: no update is lost, and the store is always whole, the old
// one or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ScratchDir.h"
#include "tests/support/SpawnDxesim.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr size_t kChangedSetupByte = 0xF89;  // a mirrored field's source

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setup byte 0xF89 = `value`, the mirror all zeros, and a one-byte "Marker".
std::string StoreText(uint8_t value, uint8_t marker) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", value);
  std::string setup(kSetupSize * 2, '0');
  setup.replace(2 * kChangedSetupByte, 2, hex);
  std::snprintf(hex, sizeof hex, "%02x", marker);
  return R"({"variables":[{"name":"Setup","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,"data":")" +
         setup + R"("},{"name":"KivSetupSSP","guid":"3A997502-647A-4C82-998E-52EF9486A247","attributes":7,"data":")" +
         std::string(kMirrorSize * 2, '0') +
         R"("},{"name":"Marker","guid":"01234567-89AB-CDEF-0123-456789ABCDEF","attributes":7,"data":")" + hex +
         R"("}]})";
}

// The store's variables by name, or empty when the file is not a whole store.
std::map<std::string, std::string> Variables(const std::string &text) {
  std::map<std::string, std::string> found;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (const auto &v : doc.at("variables")) {
      found[v.at("name").get<std::string>()] = v.at("data").get<std::string>();
    }
  } catch (const nlohmann::json::exception &) {
    found.clear();
  }
  return found;
}

pid_t Start(const std::vector<std::string> &arguments) { return SpawnDxesim(arguments); }

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class StoreConcurrencyTest : public ::testing::Test {
 protected:
  StoreConcurrencyTest() {
    store = (dir / "store.json").string();
  }
  ScratchDir scratch_{"dxesim-concurrency"};
  const fs::path dir = scratch_.Path();
  std::string store;
};

TEST_F(StoreConcurrencyTest, TwoProcessesTakeTurnsAndNoUpdateIsLostInAThousandRounds) {
  constexpr int kRounds = 1000;
  const std::string mirrorAfterBoot = [&] {
    // What one boot makes of the store: the reference for every round.
    std::ofstream(store) << StoreText(0x01, 0);
    EXPECT_EQ(Wait(Start({"boot", "-q", "--store", store})), 10);
    return Variables(Read(store))["KivSetupSSP"];
  }();
  ASSERT_FALSE(mirrorAfterBoot.empty());
  int failures = 0;
  for (int round = 0; round < kRounds && failures < 5; round++) {
    const uint8_t marker = uint8_t(round % 255 + 1);
    std::ofstream(store, std::ios::trunc) << StoreText(0x01, 0);
    const bool againstVarSet = round % 2 == 0;
    const pid_t first = Start({"boot", "-q", "--wait", "--store", store});
    const pid_t second =
        againstVarSet
            ? Start({"var", "set", "-q", "--wait", "--store", store, "Marker", "0x0=" + std::to_string(marker)})
            : Start({"boot", "-q", "--wait", "--store", store});
    const int a = Wait(first), b = Wait(second);
    const auto variables = Variables(Read(store));
    bool ok = !variables.empty() && variables.at("KivSetupSSP") == mirrorAfterBoot;
    if (againstVarSet) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", marker);
      // The boot ran before or after var set, and neither undid the other.
      ok = ok && a == 10 && b == 0 && variables.count("Marker") && variables.at("Marker") == hex;
    } else {
      // One boot wrote the mirror and reset; the other found it in step.
      ok = ok && ((a == 10 && b == 0) || (a == 0 && b == 10));
    }
    if (!ok) {
      failures++;
      ADD_FAILURE() << "round " << round << (againstVarSet ? " (boot, var set)" : " (boot, boot)")
                    << ": statuses " << a << ", " << b << ", store valid " << !variables.empty();
    }
  }
  for (const auto &entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "store.json") << "left behind: " << entry.path();
  }
}

TEST_F(StoreConcurrencyTest, KilledAtAnyMomentTheStoreIsTheOldOrTheNew) {
  constexpr int kKills = 150;
  std::mt19937 random(20261223);  // replayable
  // How long a whole run takes, to spread the kills over it.
  std::ofstream(store) << StoreText(0x01, 0);
  const auto start = std::chrono::steady_clock::now();
  Wait(Start({"boot", "-q", "--store", store}));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::string newStore = Read(store);
  const std::string oldStore = StoreText(0x01, 0);
  int sawOld = 0, sawNew = 0;
  for (int kill = 0; kill < kKills; kill++) {
    std::ofstream(store, std::ios::trunc) << oldStore;
    const auto delay = std::chrono::microseconds(random() % uint64_t(whole.count() + 1));
    const pid_t pid = Start({"boot", "-q", "--store", store});
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    Wait(pid);
    const std::string text = Read(store);
    if (text == oldStore) {
      sawOld++;
    } else if (text == newStore) {
      sawNew++;
    } else {
      ADD_FAILURE() << "kill " << kill << " after " << delay.count() << " us left a store that is neither";
    }
  }
  std::printf("kills: %d left the old store, %d the new one (a whole run: %lld us)\n", sawOld, sawNew,
              static_cast<long long>(whole.count()));
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0) << "no kill came after the write";
}

}  // namespace
}  // namespace dxesim::test
