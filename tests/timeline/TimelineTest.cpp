// The timeline: valid trace-event JSON whose slices nest as the calls did,
// on one TSC axis that runs on across the resets between boots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "include/Guids.h"
#include "sim/runner/Scenario.h"
#include "sim/trace/Timeline.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::test {
namespace {

constexpr uint32_t kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Setup's first mirrored byte differs from its mirror: boot 1 pushes the
// tokens and resets, boot 2 is quiet.
VariableStore OutOfStepStore() {
  VariableStore store;
  Variable setup{u"Setup", gSetupVariableGuid, kAttributes, std::vector<uint8_t>(4026, 0)};
  setup.data[0xF89] = 0x01;
  store.Put(setup);
  store.Put({u"KivSetupSSP", gSetupSspVariableGuid, kAttributes, std::vector<uint8_t>(1668, 0)});
  return store;
}

nlohmann::json TimelineOf(VariableStore store, const std::string &scenarioText, uint32_t maxBoots) {
  Scenario scenario = Scenario::FromJson(nlohmann::json::parse(scenarioText), "scenario");
  Trace trace;
  trace.SetClock(MachineTscClock);
  Timeline timeline;
  BootRunner runner(store, scenario, trace);
  runner.afterBoot = [&](const BootOutcome &) {
    timeline.Add(trace);
    trace.Clear();
  };
  runner.RunUntilQuiet(maxBoots);
  return timeline.ToJson();
}

struct Slice {
  std::string name;
  std::string category;
  int64_t begin, end;  // TSC ticks on the axis
};

int64_t Ticks(const nlohmann::json &microseconds) { return std::llround(microseconds.get<double>() * 1000.0); }

// Every event has what the format asks for; the driver track's slices.
std::vector<Slice> CheckedSlices(const nlohmann::json &timeline) {
  std::vector<Slice> slices;
  EXPECT_TRUE(timeline.at("traceEvents").is_array());
  for (const nlohmann::json &event : timeline.at("traceEvents")) {
    const std::string phase = event.at("ph");
    EXPECT_TRUE(phase == "X" || phase == "i" || phase == "C" || phase == "M") << event.dump();
    EXPECT_TRUE(event.at("name").is_string() && event.at("pid").is_number_integer()) << event.dump();
    if (phase == "M") continue;
    EXPECT_GE(event.at("ts").get<double>(), 0.0) << event.dump();
    if (phase == "i") EXPECT_TRUE(event.at("s") == "t" || event.at("s") == "g") << event.dump();
    if (phase == "C") EXPECT_TRUE(event.at("args").is_object());
    if (phase != "X") continue;
    EXPECT_GE(event.at("dur").get<double>(), 0.0) << event.dump();
    if (event.at("tid") != 1) continue;
    slices.push_back({event.at("name"), event.at("cat"), Ticks(event.at("ts")),
                      Ticks(event.at("ts")) + Ticks(event.at("dur"))});
  }
  return slices;
}

// Slices on one track either nest or follow each other: a call's end that
// was taken at the wrong time shows up as an overlap.
void ExpectNested(std::vector<Slice> slices) {
  std::stable_sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::vector<const Slice *> open;
  for (const Slice &slice : slices) {
    while (!open.empty() && !(open.back()->begin <= slice.begin && slice.end <= open.back()->end)) {
      EXPECT_LE(open.back()->end, slice.begin) << slice.name << " overlaps the end of " << open.back()->name;
      open.pop_back();
    }
    open.push_back(&slice);
  }
}

const Slice *Find(const std::vector<Slice> &slices, const std::string &name, int nth = 1) {
  for (const Slice &slice : slices) {
    if (slice.name == name && --nth == 0) return &slice;
  }
  return nullptr;
}

TEST(TimelineTest, CycleToAQuietBootShowsBootsStepsCallsAndTheResetOnOneAxis) {
  const nlohmann::json timeline = TimelineOf(OutOfStepStore(), "{}", 10);
  const std::vector<Slice> slices = CheckedSlices(timeline);
  ExpectNested(slices);

  const Slice *boot1 = Find(slices, "boot 1: warm reset (ResetSystem)");
  const Slice *reset = Find(slices, "warm reset");
  const Slice *boot2 = Find(slices, "boot 2: completed");
  ASSERT_TRUE(boot1 && reset && boot2);
  EXPECT_EQ(reset->begin, boot1->end);
  EXPECT_EQ(reset->end - reset->begin, int64_t(Timeline::kResetTicks));
  EXPECT_EQ(boot2->begin, reset->end);

  // Each boot: the entry point and its steps in order, inside the boot.
  for (int boot = 1; boot <= 2; boot++) {
    const Slice *bootSlice = boot == 1 ? boot1 : boot2;
    const Slice *entry = Find(slices, "_ModuleEntryPoint", boot);
    ASSERT_TRUE(entry);
    EXPECT_GE(entry->begin, bootSlice->begin);
    EXPECT_LE(entry->end, bootSlice->end);
    int64_t previous = entry->begin;
    for (const char *step : {"start-up: shared heap list", "start-up: debug back-ends",
                             "start-up: resume-script library constructor", "SyncSetupMirror"}) {
      const Slice *slice = Find(slices, step, boot);
      ASSERT_TRUE(slice) << step << " in boot " << boot;
      EXPECT_GE(slice->begin, previous) << step;
      EXPECT_LE(slice->end, entry->end) << step;
      previous = slice->end;
    }
    EXPECT_EQ(Find(slices, "SyncSetupMirror", boot)->end, entry->end);
  }

  // The token callback runs after the entry point and holds the calls it
  // makes, up to the reset that never returned.
  const Slice *token = Find(slices, "SetupMirrorTokenCallBack");
  const Slice *entry1 = Find(slices, "_ModuleEntryPoint");
  const Slice *locate = Find(slices, "LocateProtocol CONFIG_TOKEN_PROTOCOL");
  const Slice *resetCall = Find(slices, "ResetSystem");
  ASSERT_TRUE(token && locate && resetCall);
  EXPECT_GE(token->begin, entry1->end);
  EXPECT_TRUE(locate->begin >= token->begin && locate->end <= token->end);
  EXPECT_EQ(resetCall->end, boot1->end);
  EXPECT_EQ(token->end, boot1->end);
  // Every service call takes the model's time for a call.
  EXPECT_GT(locate->end, locate->begin);
  const Slice *pm = Find(slices, "PmRegisterCallBack");
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->begin >= boot2->begin && pm->end <= boot2->end);
}

TEST(TimelineTest, HaltShowsTheSiteAndEveryValueOfTheDisplay) {
  // MMIO configuration window disabled: the resume-script constructor halts.
  const nlohmann::json timeline = TimelineOf(OutOfStepStore(), R"({"mmio_config_msr": 0})", 1);
  const std::vector<Slice> slices = CheckedSlices(timeline);
  ExpectNested(slices);
  const std::string bootName =
      "boot 1: halt 0x00090869: resume-script constructor: MMIO configuration window (MSR 0xC0010058 bit 0) disabled";
  ASSERT_TRUE(Find(slices, bootName)) << timeline.dump(1);
  EXPECT_FALSE(Find(slices, "SyncSetupMirror"));

  std::vector<uint64_t> shown;
  for (const nlohmann::json &event : timeline.at("traceEvents")) {
    if (event.at("ph") == "C" && event.at("name") == "port 0x80") shown.push_back(event.at("args").at("value"));
  }
  const std::vector<uint64_t> expected = {0x00090869, 0x690000DE, 0x0000DEAD, 0x00DEAD00,
                                          0xDEAD0009, 0xAD000908, 0x00090869};
  EXPECT_EQ(shown, expected);
}

TEST(TimelineTest, DxesimWritesTheFileOnlyWhenTheBootsRan) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("dxesim-timeline-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string store = (dir / "store.json").string();
  OutOfStepStore().Save(store);
  const std::string file = (dir / "timeline.json").string();
  auto run = [&](const std::string &arguments) {
    const std::string command = std::string(DXESIM_BINARY) + " boot --store " + store + " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  EXPECT_EQ(run("--until-quiet --timeline " + file), 0);
  std::ifstream in(file);
  const nlohmann::json timeline = nlohmann::json::parse(in);
  EXPECT_TRUE(Find(CheckedSlices(timeline), "boot 2: completed"));
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  // A timeline that cannot be written is found out before any boot runs.
  const std::string storeBefore = [&] {
    std::ifstream s(store);
    return std::string(std::istreambuf_iterator<char>(s), {});
  }();
  EXPECT_EQ(run("--timeline " + (dir / "no" / "such" / "dir.json").string()), 2);
  std::ifstream s(store);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(s), {}), storeBefore);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dxesim::test
