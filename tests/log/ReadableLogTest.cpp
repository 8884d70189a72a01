// The readable log explains a boot: the mirrored fields a write changed with
// their old and new values, the callbacks left armed, how a halt ended it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/firmware/PlatformGuids.h"
#include "sim/trace/ReadableLog.h"
#include "sim/runner/Scenario.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::test {
namespace {

constexpr uint32_t kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Poke {
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Zeroed Setup and mirror (in step), then the pokes into Setup and the mirror.
VariableStore Store(const std::vector<Poke> &setupPokes, const std::vector<Poke> &mirrorPokes) {
  std::vector<uint8_t> setup(4026, 0), mirror(1668, 0);
  for (const Poke &p : setupPokes) std::copy(p.bytes.begin(), p.bytes.end(), setup.begin() + p.offset);
  for (const Poke &p : mirrorPokes) std::copy(p.bytes.begin(), p.bytes.end(), mirror.begin() + p.offset);
  VariableStore store;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, kAttributes, setup});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kAttributes, mirror});
  return store;
}

std::string LogOf(VariableStore store, const std::string &scenarioText = "{}", uint32_t boots = 1) {
  Scenario scenario = Scenario::FromText(scenarioText);
  Trace trace;
  ReadableLog log;
  log.Know(store);
  std::ostringstream out;
  BootRunner runner(store, scenario, trace);
  runner.afterBoot = [&](const BootOutcome &) {
    log.Render(trace, out);
    trace.Clear();
  };
  runner.Run(boots);
  return out.str();
}

std::vector<std::string> LinesAfter(const std::string &log, const std::string &marker, size_t count) {
  std::istringstream in(log.substr(log.find(marker) + marker.size()));
  std::vector<std::string> lines;
  std::string line;
  std::getline(in, line);  // the rest of the marker's line
  while (lines.size() < count && std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(ReadableLogTest, MirrorWriteNamesEveryChangedFieldWithOldAndNewValue) {
  struct Case {
    const char *name;
    std::vector<Poke> setup, mirror;
    std::vector<std::string> explanation;  // the lines under the write
  } cases[] = {
      {"first entry", {{0xF89, {0x01}}}, {}, {"    1 of 45 mirrored fields changed",
                                              "    entry 1 (Setup 0xf89 -> mirror 0x23, byte): 0x0 -> 0x1"}},
      {"dword at an odd offset, old value kept in the mirror",
       {{0xF92, {0x44, 0x33, 0x22, 0x11}}},
       {{0x18F, {0x01}}},
       {"    1 of 45 mirrored fields changed",
        "    entry 10 (Setup 0xf92 -> mirror 0x18f, dword): 0x1 -> 0x11223344"}},
      {"one Setup byte feeds entries 43 and 44",
       {{0xFB8, {0x05}}},
       {},
       {"    2 of 45 mirrored fields changed", "    entry 43 (Setup 0xfb8 -> mirror 0xd1, byte): 0x0 -> 0x5",
        "    entry 44 (Setup 0xfb8 -> mirror 0xd2, byte): 0x0 -> 0x5"}},
      {"special option alone, 2 stored as 3",
       {{0x18F, {0x02}}},
       {},
       {"    0 of 45 mirrored fields changed, and the special option",
        "    special option (Setup 0x18f -> mirror 0x23d): 0x0 -> 0x3"}},
  };
  for (const Case &c : cases) {
    const std::string log = LogOf(Store(c.setup, c.mirror));
    ASSERT_NE(log.find("SetVariable KivSetupSSP"), std::string::npos) << c.name << "\n" << log;
    std::vector<std::string> expected = c.explanation;
    EXPECT_EQ(LinesAfter(log, "SetVariable KivSetupSSP", expected.size()), expected) << c.name << "\n" << log;
  }
}

TEST(ReadableLogTest, EntryReturnListsWhatIsLeftArmed) {
  struct Case {
    const char *name;
    std::vector<Poke> setup;
    bool tokenCallBackArmed;
  } cases[] = {{"in step", {}, false}, {"a listed field changed", {{0xF8A, {0x07}}}, true}};
  for (const Case &c : cases) {
    // Without the trigger nothing runs after the entry point, so the armed
    // lines are the last word about the callbacks.
    const std::string log = LogOf(Store(c.setup, {}), R"({"trigger_protocol": {"install_at": []}})");
    EXPECT_NE(log.find("armed: PmRegisterCallBack on TRIGGER_PROTOCOL"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("armed: SetupMirrorTokenCallBack on TRIGGER_PROTOCOL") != std::string::npos,
              c.tokenCallBackArmed)
        << c.name << "\n" << log;
  }
}

TEST(ReadableLogTest, LaterBootComparesWithWhatTheEarlierBootWrote) {
  VariableStore store = Store({{0xF89, {0x01}}}, {});
  Scenario scenario;
  Trace trace;
  ReadableLog log;
  log.Know(store);
  std::ostringstream out;
  BootRunner runner(store, scenario, trace);
  runner.afterBoot = [&](const BootOutcome &outcome) {
    log.Render(trace, out);
    trace.Clear();
    // The user changes the option again before the next boot.
    if (outcome.boot == 1) store.Find(u"Setup", dxesim::kSetupVariableGuid)->data[0xF89] = 0x02;
  };
  runner.Run(2);
  const std::string text = out.str();
  const size_t second = text.find("boot 2: driver image loaded");
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(LinesAfter(text.substr(second), "SetVariable KivSetupSSP", 2),
            (std::vector<std::string>{"    1 of 45 mirrored fields changed",
                                      "    entry 1 (Setup 0xf89 -> mirror 0x23, byte): 0x1 -> 0x2"}))
      << text;
}

}  // namespace
}  // namespace dxesim::test
