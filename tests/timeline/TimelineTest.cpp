// The timeline: valid trace-event JSON whose slices nest as the calls did,
// on one TSC axis that runs on across the resets between boots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/runner/Scenario.h"
#include "sim/machine/Machine.h"
#include "sim/trace/Timeline.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

// Runs simulated boots from a prepared variable store and checks the trace-event JSON that comes
// out. TimelineOf boots in-process, handing each boot's trace to an in-memory timeline and, if
// asked, to a file. CheckedSlices then tests the form of each event and returns the slices of
// track 1, which ExpectNested and Find work on. Two tests start the command-line program instead
// and judge it by exit code, error text and the files it leaves. Times are compared as whole TSC
// ticks, so slices that touch must agree exactly.
constexpr uint32_t kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Setup's first mirrored byte differs from its mirror: boot 1 pushes the
// tokens and resets, boot 2 is quiet.
VariableStore OutOfStepStore() {
  VariableStore store;
  Variable setup{u"Setup", dxesim::kSetupVariableGuid, kAttributes, std::vector<uint8_t>(4026, 0)};
  // Both variables are otherwise all zeros, so this byte, at 3977 of 4026, is the single
  // difference that sets off the reset in boot 1.
  setup.data[0xF89] = 0x01;
  store.Put(setup);
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kAttributes, std::vector<uint8_t>(1668, 0)});
  return store;
}

// Boots until quiet (at most maxBoots), or exactly `boots` boots.
nlohmann::json TimelineOf(VariableStore store, const std::string &scenarioText, uint32_t maxBoots,
                          std::optional<uint32_t> boots = std::nullopt, TimelineBoots keep = {},
                          TimelineFile *file = nullptr) {
  // The store comes in by value, so a caller's copy stays as it was and each call starts from the
  // same state.
  Scenario scenario = Scenario::FromJson(nlohmann::json::parse(scenarioText), "scenario");
  Trace trace;
  trace.SetClock(MachineTscClock);
  Timeline timeline(keep);
  BootRunner runner(store, scenario, trace);
  // The order matters: both consumers must see the trace before it is cleared, and it must be
  // cleared before the next boot, or that boot's trace would still hold the events of the one
  // before. The lambda refers to locals of this function, which is fine because the runner does
  // not outlive them.
  runner.afterBoot = [&](const BootOutcome &) {
    timeline.Add(trace);
    if (file != nullptr) file->Add(trace);
    trace.Clear();
  };
  // With an exact count given, maxBoots is not read at all; callers then pass 0 for it.
  if (boots) {
    runner.Run(*boots);
  } else {
    runner.RunUntilQuiet(maxBoots);
  }
  return timeline.ToJson();
}

// Times are whole ticks rather than the file's fractional microseconds, so that the end of one
// slice and the start of the next can be compared for equality.
struct Slice {
  std::string name;
  std::string category;
  int64_t begin, end;  // TSC ticks on the axis
};

// The axis has 1000 ticks to the microsecond: 2.5 in the file is tick 2500. Rounding, not
// truncating, matters because a decimal fraction may be stored in a double as slightly less than
// its value, which would lose a tick.
int64_t Ticks(const nlohmann::json &microseconds) { return std::llround(microseconds.get<double>() * 1000.0); }

// Every event has what the format asks for; the driver track's slices.
std::vector<Slice> CheckedSlices(const nlohmann::json &timeline) {
  std::vector<Slice> slices;
  EXPECT_TRUE(timeline.is_array());
  for (const nlohmann::json &event : timeline) {
    const std::string phase = event.at("ph");
    EXPECT_TRUE(phase == "X" || phase == "i" || phase == "C" || phase == "M") << event.dump();
    EXPECT_TRUE(event.at("name").is_string() && event.at("pid").is_number_integer()) << event.dump();
    // Metadata records name things and are not placed in time, so they leave before the timestamp
    // is asked for.
    if (phase == "M") continue;
    EXPECT_GE(event.at("ts").get<double>(), 0.0) << event.dump();
    if (phase == "i") EXPECT_TRUE(event.at("s") == "t" || event.at("s") == "g") << event.dump();
    if (phase == "C") EXPECT_TRUE(event.at("args").is_object());
    if (phase != "X") continue;
    EXPECT_GE(event.at("dur").get<double>(), 0.0) << event.dump();
    // Slices of other tracks have had their fields checked by now but are not returned, so the
    // nesting check and the lookups by name see track 1 alone.
    if (event.at("tid") != 1) continue;
    // The end is the sum of two rounded values: a start of 1.5 and a duration of 0.25 give 1500 to
    // 1750.
    slices.push_back({event.at("name"), event.at("cat"), Ticks(event.at("ts")),
                      Ticks(event.at("ts")) + Ticks(event.at("dur"))});
  }
  return slices;
}

// Slices on one track either nest or follow each other: a call's end that
// was taken at the wrong time shows up as an overlap.
void ExpectNested(std::vector<Slice> slices) {
  // Of two slices with the same start the longer goes first, so a caller comes before the call it
  // opens with: 0-100 before 0-40. The other way round, the longer one would be reported as an
  // overlap. The argument is a copy, so the caller's list keeps its order.
  std::stable_sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  // A stack of the slices that enclose the current one, outermost first. The pointers stay valid
  // because the vector is not changed after the sort.
  std::vector<const Slice *> open;
  for (const Slice &slice : slices) {
    // Slices that do not hold the new one are popped, and each must have ended by its start. With
    // 0-100 and 10-40 open, 40-60 pops 10-40 without complaint and stays inside 0-100, while 30-60
    // fails because 40 is past 30.
    while (!open.empty() && !(open.back()->begin <= slice.begin && slice.end <= open.back()->end)) {
      EXPECT_LE(open.back()->end, slice.begin) << slice.name << " overlaps the end of " << open.back()->name;
      open.pop_back();
    }
    open.push_back(&slice);
  }
}

// Names must match in full, so "warm reset" does not find the slice of boot 1 that contains those
// words. The result points into the vector passed in and is good only as long as that vector
// lives; it is null when there are fewer than nth matches.
const Slice *Find(const std::vector<Slice> &slices, const std::string &name, int nth = 1) {
  for (const Slice &slice : slices) {
    // The count goes down on a name match alone, since the right side of && is not evaluated
    // otherwise.
    if (slice.name == name && --nth == 0) return &slice;
  }
  return nullptr;
}

TEST(TimelineTest, CycleToAQuietBootShowsBootsStepsCallsAndTheResetOnOneAxis) {
  // The 10 is a ceiling for the run; the store is made to go quiet in boot 2.
  const nlohmann::json timeline = TimelineOf(OutOfStepStore(), "{}", 10);
  const std::vector<Slice> slices = CheckedSlices(timeline);
  ExpectNested(slices);

  const Slice *boot1 = Find(slices, "boot 1: warm reset (ResetSystem)");
  const Slice *reset = Find(slices, "warm reset");
  const Slice *boot2 = Find(slices, "boot 2: completed");
  ASSERT_TRUE(boot1 && reset && boot2);
  // The reset fills the gap exactly: it starts on the last tick of boot 1, and boot 2 starts on
  // its last tick.
  EXPECT_EQ(reset->begin, boot1->end);
  EXPECT_EQ(reset->end - reset->begin, int64_t(Timeline::kResetTicks));
  EXPECT_EQ(boot2->begin, reset->end);

  // Each boot: the entry point and its steps in order, inside the boot.
  for (int boot = 1; boot <= 2; boot++) {
    const Slice *bootSlice = boot == 1 ? boot1 : boot2;
    // The boot number serves as the occurrence number, which holds as long as each boot shows this
    // name once.
    const Slice *entry = Find(slices, "_ModuleEntryPoint", boot);
    ASSERT_TRUE(entry);
    EXPECT_GE(entry->begin, bootSlice->begin);
    EXPECT_LE(entry->end, bootSlice->end);
    // Moves to the end of each step found, so the next must start at or after it. This proves both
    // the order of the steps and that they do not overlap.
    int64_t previous = entry->begin;
    for (const char *step : {"start-up: shared heap list", "start-up: debug back-ends",
                             "start-up: resume-script library constructor", "SyncSetupMirror"}) {
      const Slice *slice = Find(slices, step, boot);
      ASSERT_TRUE(slice) << step << " in boot " << boot;
      EXPECT_GE(slice->begin, previous) << step;
      EXPECT_LE(slice->end, entry->end) << step;
      previous = slice->end;
    }
    // The last step and the entry point end on the same tick, so no time is shown between them.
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
  // The reset call, the callback around it and the boot share one last tick: calls still open when
  // the machine resets are closed at the end of the boot.
  EXPECT_EQ(resetCall->end, boot1->end);
  EXPECT_EQ(token->end, boot1->end);
  // Every service call takes the model's time for a call.
  EXPECT_GT(locate->end, locate->begin);
  // Find returns the first match in the list, so a slice of this name listed earlier, in boot 1,
  // would fail the range check below.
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
  // The constructor halts before this step is reached, so no slice of it may appear.
  EXPECT_FALSE(Find(slices, "SyncSetupMirror"));

  std::vector<uint64_t> shown;
  for (const nlohmann::json &event : timeline) {
    if (event.at("ph") == "C" && event.at("name") == "port 0x80") shown.push_back(event.at("args").at("value"));
  }
  // The display shows a four-byte window sliding over the bytes 00 09 08 69 00 00 DE AD 00 09 08
  // 69. It starts with the whole code, jumps three bytes to 69 00 00 DE, then moves one byte at a
  // time until the code fills it again.
  const std::vector<uint64_t> expected = {0x00090869, 0x690000DE, 0x0000DEAD, 0x00DEAD00,
                                          0xDEAD0009, 0xAD000908, 0x00090869};
  EXPECT_EQ(shown, expected);
}

TEST(TimelineTest, DxesimWritesTheFileOnlyWhenTheBootsRan) {
  namespace fs = std::filesystem;
  const ScratchDir scratch("dxesim-timeline");
  const fs::path &dir = scratch.Path();
  const std::string store = (dir / "store.json").string();
  OutOfStepStore().Save(store);
  const std::string file = (dir / "timeline.json").string();
  auto run = [&](const std::string &arguments) {
    const std::string command = std::string(DXESIM_BINARY) + " boot --store " + store + " " + arguments + " >/dev/null 2>&1";
    // std::system returns a wait status, not an exit code, so it has to be unpacked. An end other
    // than a normal exit becomes -1, which matches none of the codes expected below.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  EXPECT_EQ(run("--until-quiet --timeline " + file), 0);
  std::ifstream in(file);
  const nlohmann::json timeline = nlohmann::json::parse(in);
  // The slices are a temporary that lives to the end of this statement, so the pointer may be
  // tested for null here but not kept.
  EXPECT_TRUE(Find(CheckedSlices(timeline), "boot 2: completed"));
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  // A timeline that cannot be written is found out before any boot runs.
  const std::string storeBefore = [&] {
    std::ifstream s(store);
    return std::string(std::istreambuf_iterator<char>(s), {});
  }();
  // The parent directories do not exist, so the file cannot be created. The store was read after
  // the first run, so the comparison below covers this failing run alone: unchanged bytes show
  // that no boot saved anything.
  EXPECT_EQ(run("--timeline " + (dir / "no" / "such" / "dir.json").string()), 2);
  std::ifstream s(store);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(s), {}), storeBefore);
}

// The tracks by number, from the file's thread_name records.
std::map<int, std::string> TrackNames(const nlohmann::json &timeline) {
  // Keyed by track number, so the whole map can be compared at once and a missing, extra or
  // renamed track fails.
  std::map<int, std::string> names;
  for (const nlohmann::json &event : timeline) {
    if (event.at("ph") == "M" && event.at("name") == "thread_name") names[event.at("tid")] = event.at("args").at("name");
  }
  return names;
}

TEST(TimelineTest, EveryEventIsOnItsNamedTrackAndEveryTrackIsInTimeOrder) {
  // A cycle with the PM ports and a halt on the display, with debug print on the UART.
  const std::string debugPrint = R"("settings": {"DebugPrintEnable": 1, "DebugFilterMask": "0x0004000000000000"})";
  for (const auto &[what, store, scenario, maxBoots] :
       {std::tuple{"cycle", OutOfStepStore(), "{" + debugPrint + "}", 10u},
        std::tuple{"halt", OutOfStepStore(), R"({"mmio_config_msr": 0, )" + debugPrint + "}", 1u}}) {
    const nlohmann::json timeline = TimelineOf(store, scenario, maxBoots);
    const std::map<int, std::string> tracks = TrackNames(timeline);
    const std::map<int, std::string> expected = {
        {1, "driver and firmware"}, {2, "chipset ports"}, {3, "POST-code display"}, {4, "debug output"}};
    EXPECT_EQ(tracks, expected) << what;
    // A track not seen yet reads as 0, so its first event passes at any time from 0 on. Equal
    // times pass too, as a call and its first inner call may start together.
    std::map<int, double> last;
    std::map<std::string, std::set<int>> tracksOfCategory;
    for (const nlohmann::json &event : timeline) {
      if (event.at("ph") == "M") continue;
      ASSERT_TRUE(event.contains("tid")) << what << ": " << event.dump();
      const int tid = event.at("tid");
      EXPECT_TRUE(tracks.count(tid)) << what << ": " << event.dump();
      const double ts = event.at("ts");
      EXPECT_GE(ts, last[tid]) << what << ": out of time order on track " << tracks.at(tid) << ": " << event.dump();
      last[tid] = ts;
      // Counter events are filed under a name of their own, whatever category they carry; the rest
      // go by their category.
      tracksOfCategory[event.at("ph") == "C" ? "counter" : event.value("cat", "")].insert(tid);
    }
    // What goes where, as docs/timeline.md says.
    const std::map<std::string, int> trackOf = {
        {"boot", 1},     {"boot_end", 1},  {"entry", 1},    {"startup", 1},   {"main", 1},
        {"service", 1},  {"callback", 1},  {"protocol", 1}, {"variable", 1},  {"token", 1},
        {"between_boots", 1}, {"io", 2},   {"post_code", 3}, {"counter", 3},  {"debug_text", 4}};
    // The set must hold exactly the one expected track: a category seen on tracks 1 and 2 fails
    // even though one of them is right. An unknown category stops the test, so a new one has to be
    // added to the table above.
    for (const auto &[category, used] : tracksOfCategory) {
      ASSERT_TRUE(trackOf.count(category)) << what << ": a category the test does not know: " << category;
      EXPECT_EQ(used, std::set<int>{trackOf.at(category)}) << what << ": " << category;
    }
    // The cycle has every kind of event; the halt at least the display's.
    const std::vector<std::string> present =
        std::string(what) == "cycle" ? std::vector<std::string>{} : std::vector<std::string>{"post_code", "counter"};
    // An empty list stands for the cycle. Each category seen is known by now, so equal sizes mean
    // that all 15 in the table occurred.
    if (present.empty()) {
      EXPECT_EQ(tracksOfCategory.size(), trackOf.size()) << what;
    }
    for (const std::string &category : present) EXPECT_TRUE(tracksOfCategory.count(category)) << what << category;
  }
}

TEST(TimelineTest, TheCounterPlotsEveryValueOfTheHaltDisplayOnItsTrack) {
  const nlohmann::json timeline =
      TimelineOf(OutOfStepStore(), R"({"mmio_config_msr": 0, "post_code_display": {"halt_cycles": 2}})", 1);
  // The same writes gathered from two kinds of event: the plotted counter values and the values of
  // the post_code events.
  std::vector<uint64_t> counted, posted;
  for (const nlohmann::json &event : timeline) {
    if (event.at("ph") == "C") {
      EXPECT_EQ(event.at("name"), "port 0x80");
      EXPECT_EQ(event.at("tid"), 3);
      counted.push_back(event.at("args").at("value"));
    } else if (event.value("cat", "") == "post_code" && event.at("args").at("port") == "0x80") {
      // Here the value is hexadecimal text, while the counter holds a number; base 16 also accepts
      // a leading 0x.
      posted.push_back(std::stoull(event.at("args").at("value").get<std::string>(), nullptr, 16));
    }
  }
  // The code, then two full scrolls of DEAD and the code.
  const std::vector<uint64_t> scroll = {0x690000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000908, 0x00090869};
  // One value for the code and six for each scroll, 13 for two cycles. A scroll ends on the code
  // itself, so it is not added again between cycles.
  std::vector<uint64_t> expected = {0x00090869};
  for (int cycle = 0; cycle < 2; cycle++) expected.insert(expected.end(), scroll.begin(), scroll.end());
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(posted, expected) << "one counter value per value written";
}

TEST(TimelineTest, TheTimeBetweenBootsIsDrawnAndNamedAfterHowTheFirstEnded) {
  // A reset, then two quiet boots: a warm reset and a restart between them.
  const std::vector<Slice> slices = CheckedSlices(TimelineOf(OutOfStepStore(), "{}", 0, 3));
  ExpectNested(slices);
  const Slice *boots[] = {Find(slices, "boot 1: warm reset (ResetSystem)"), Find(slices, "boot 2: completed"),
                          Find(slices, "boot 3: completed")};
  const Slice *gaps[] = {Find(slices, "warm reset"),
                         Find(slices, "restart after boot 2 completed: the next boot starts afresh")};
  for (const Slice *slice : boots) ASSERT_TRUE(slice);
  for (const Slice *slice : gaps) ASSERT_TRUE(slice);
  // Gap i lies between boots i and i + 1 and must touch both, so the axis has neither a hole nor
  // an overlap there.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(gaps[i]->begin, boots[i]->end);
    EXPECT_EQ(gaps[i]->end, boots[i + 1]->begin);
    EXPECT_EQ(gaps[i]->end - gaps[i]->begin, 1'000'000) << "a millisecond of the axis";
    EXPECT_EQ(gaps[i]->category, "between_boots");
  }
  // Each comparison adds 0 or 1. Three boots have two gaps between them, so a third would trail
  // the last boot.
  size_t between = 0;
  for (const Slice &slice : slices) between += slice.category == "between_boots";
  EXPECT_EQ(between, 2u) << "nothing after the last boot";

  const std::vector<Slice> halted =
      CheckedSlices(TimelineOf(OutOfStepStore(), R"({"mmio_config_msr": 0})", 0, 2));
  EXPECT_TRUE(Find(halted, "restart after boot 1 halted: the next boot starts afresh"));
}

TEST(TimelineTest, KeepsOnlyTheBootsAskedForOnAnAxisFromTheFirstKept) {
  // All five boots are run and only 2 and 3 are kept. Boot 1 cannot be skipped, since its reset is
  // what lets boot 2 complete; the boots kept also hold on to their numbers.
  const std::vector<Slice> slices = CheckedSlices(TimelineOf(OutOfStepStore(), "{}", 0, 5, TimelineBoots{2, 3}));
  std::vector<std::string> boots;
  for (const Slice &slice : slices) {
    if (slice.category == "boot") boots.push_back(slice.name);
  }
  EXPECT_EQ(boots, (std::vector<std::string>{"boot 2: completed", "boot 3: completed"}));
  EXPECT_EQ(Find(slices, "boot 2: completed")->begin, 0) << "the axis starts at the first boot kept";
  ASSERT_TRUE(Find(slices, "restart after boot 2 completed: the next boot starts afresh"));
  EXPECT_FALSE(Find(slices, "warm reset")) << "boot 1's reset is left out with it";
  // Two boots are kept, so a third entry point would have to come from one that was left out.
  EXPECT_FALSE(Find(slices, "_ModuleEntryPoint", 3));
}

TEST(TimelineTest, TheFileIsWrittenAsTheBootsGoAndHoldsWhatTheTimelineHolds) {
  namespace fs = std::filesystem;
  const ScratchDir scratch("dxesim-timeline-file");
  const fs::path &dir = scratch.Path();
  const std::string path = (dir / "t.json").string();
  // Declared outside the block because it is compared once the file object is gone.
  nlohmann::json inMemory;
  {
    TimelineFile file(path, TimelineBoots{1, 2});
    EXPECT_TRUE(fs::exists(path + ".tmp"));
    // Taken before any boot, so the later comparison shows that events were added and not just the
    // opening of the file.
    const uint64_t header = file.BytesWritten();
    inMemory = TimelineOf(OutOfStepStore(), "{}", 10, std::nullopt, TimelineBoots{1, 2}, &file);
    EXPECT_GT(file.BytesWritten(), header);
    // At most 4096 bytes may still wait in a buffer: with 10,000 counted as written, at least
    // 5,904 must be on disk before Finish is called.
    EXPECT_GE(fs::file_size(path + ".tmp") + 4096, file.BytesWritten()) << "written out, not held back";
    EXPECT_FALSE(fs::exists(path)) << "the file appears whole, at the end";
    file.Finish();
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  std::ifstream in(path);
  const nlohmann::json written = nlohmann::json::parse(in);
  // Compares parsed values, so spacing and line breaks in the file do not matter. Both sides were
  // given the same traces and the same range of boots.
  EXPECT_EQ(written, inMemory);
  // A file never finished leaves nothing behind.
  { TimelineFile abandoned((dir / "u.json").string()); }
  EXPECT_FALSE(fs::exists(dir / "u.json"));
  EXPECT_FALSE(fs::exists(dir / "u.json.tmp"));
}

TEST(TimelineTest, DxesimKeepsARangeOfBootsAndWarnsPastOneHundredMegabytes) {
  namespace fs = std::filesystem;
  const ScratchDir scratch("dxesim-timeline-cli");
  const fs::path &dir = scratch.Path();
  const std::string store = (dir / "store.json").string();
  OutOfStepStore().Save(store);
  const std::string file = (dir / "timeline.json").string();
  const std::string errors = (dir / "errors.txt").string();
  auto run = [&](const std::string &arguments) {
    const std::string command =
        std::string(DXESIM_BINARY) + " boot --store " + store + " " + arguments + " >/dev/null 2>" + errors;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Every run truncates the error file, so this gives the messages of the latest run alone and
  // must be called before the next one.
  auto said = [&] {
    std::ifstream in(errors);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_EQ(run("--boots 4 --timeline " + file + " --timeline-boots 3-4"), 0) << said();
  std::vector<std::string> boots;
  {
    std::ifstream in(file);
    for (const Slice &slice : CheckedSlices(nlohmann::json::parse(in))) {
      if (slice.category == "boot") boots.push_back(slice.name);
    }
  }
  EXPECT_EQ(boots, (std::vector<std::string>{"boot 3: completed", "boot 4: completed"}));
  // A zero, a reversed range, a word, three parts and a missing first number: each must be refused
  // with exit code 2 and a message that names the option.
  for (const char *bad : {"0", "4-3", "x", "1-2-3", "-2"}) {
    EXPECT_EQ(run("--timeline " + file + " --timeline-boots " + std::string(bad)), 2) << bad;
    EXPECT_NE(said().find("--timeline-boots"), std::string::npos) << bad << ": " << said();
  }
  EXPECT_EQ(run("--timeline-boots 1-2"), 2) << "needs --timeline";

  // Halts that scroll the display a thousand times: about 1.7 MB of timeline a boot.
  std::ofstream(dir / "scroll.json") << R"({"mmio_config_msr": 0, "post_code_display": {"halt_cycles": 1000}})";
  const std::string scroll = "--scenario " + (dir / "scroll.json").string() + " --timeline " + file;
  // At about 1.7 MB a boot, 20 boots make some 34 MB, well under the limit, and 70 make about 119
  // MB, past it. Both runs are expected to exit with 11, as their boots halt.
  EXPECT_EQ(run(scroll + " --boots 20"), 11);
  EXPECT_EQ(said().find("100 MB"), std::string::npos) << said();
  EXPECT_EQ(run(scroll + " --boots 70"), 11);
  EXPECT_GT(fs::file_size(file), 100'000'000u);
  const std::string warning = said();
  EXPECT_NE(warning.find("warning: the timeline " + file + " has passed 100 MB"), std::string::npos) << warning;
  EXPECT_NE(warning.find("--timeline-boots"), std::string::npos) << "it says what to do about it";
  // The first and the last occurrence are at the same place, so the text is there exactly once
  // although more boots follow after the limit is passed.
  EXPECT_EQ(warning.find("100 MB"), warning.rfind("100 MB")) << "once";
}

}  // namespace
}  // namespace dxesim::test
