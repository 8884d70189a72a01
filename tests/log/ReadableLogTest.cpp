// The readable log explains a boot: the mirrored fields a write changed with
// their old and new values, the callbacks left armed, how a halt ended it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/trace/LogRenderer.h"
#include "sim/trace/ReadableLog.h"
#include "sim/runner/Scenario.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::test {
namespace {

// The three bits add up to 0x7, the attributes value that the service-call test expects in its
// SetVariable line.
constexpr uint32_t kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Bytes laid over a variable's data from `offset` on. Store copies them without a bounds check, so
// offset plus length must stay within the variable: 4026 bytes for Setup, 1668 for the mirror.
struct Poke {
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Zeroed Setup and mirror (in step), then the pokes into Setup and the mirror.
VariableStore Store(const std::vector<Poke> &setupPokes, const std::vector<Poke> &mirrorPokes) {
  // The sizes are tied to the cases below: the highest Setup poke, 0xFB8, is byte 4024 of 4026,
  // and the log is expected to report a mirror write of 1668 bytes.
  std::vector<uint8_t> setup(4026, 0), mirror(1668, 0);
  for (const Poke &p : setupPokes) std::copy(p.bytes.begin(), p.bytes.end(), setup.begin() + p.offset);
  for (const Poke &p : mirrorPokes) std::copy(p.bytes.begin(), p.bytes.end(), mirror.begin() + p.offset);
  VariableStore store;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, kAttributes, setup});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kAttributes, mirror});
  return store;
}

// Runs the boots on its own copy of the store, so what they write does not reach the caller, and
// returns the log of all of them in one string.
std::string LogOf(VariableStore store, const std::string &scenarioText = "{}", uint32_t boots = 1,
                  int verbosity = kLogNormal) {
  Scenario scenario = Scenario::FromText(scenarioText);
  Trace trace;
  ReadableLog log(false, verbosity);
  // Has to come before the run: the log takes the old values it prints from the store as it was
  // before the first boot wrote to it.
  log.Know(store);
  std::ostringstream out;
  BootRunner runner(store, scenario, trace);
  runner.afterBoot = [&](const BootOutcome &) {
    log.Render(trace, out);
    // The trace is emptied once rendered, so the next boot's rendering starts with that boot's own
    // records and does not repeat these.
    trace.Clear();
  };
  runner.Run(boots);
  return out.str();
}

// Returns up to `count` lines following the one that holds the first `marker`. The marker must be
// present: npos plus the marker's length wraps round to a small offset, and unrelated lines would
// come back. If the log ends early the result is shorter, which a comparison with the expected
// lines then shows.
std::vector<std::string> LinesAfter(const std::string &log, const std::string &marker, size_t count) {
  std::istringstream in(log.substr(log.find(marker) + marker.size()));
  std::vector<std::string> lines;
  std::string line;
  std::getline(in, line);  // the rest of the marker's line
  while (lines.size() < count && std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The old value comes from the mirror and the new one from Setup. In the dword case the mirror
// holds 01 00 00 00 at 0x18F and Setup 44 33 22 11 at 0xF92, both little-endian, hence 0x1 ->
// 0x11223344. The special option is counted apart from the 45 entries, so changing it alone gives
// "0 of 45".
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
    // Compares just as many lines as are expected. A further changed field would still be noticed,
    // because the first of these lines carries the count.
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
    // One comparison covers both directions: the token callback has to be listed when a listed
    // field changed and has to be missing when Setup and mirror are in step.
    EXPECT_EQ(log.find("armed: SetupMirrorTokenCallBack on TRIGGER_PROTOCOL") != std::string::npos,
              c.tokenCallBackArmed)
        << c.name << "\n" << log;
  }
}

// Does by hand what LogOf does, because Setup has to be edited between the two boots in the very
// store the runner uses.
TEST(ReadableLogTest, LaterBootComparesWithWhatTheEarlierBootWrote) {
  VariableStore store = Store({{0xF89, {0x01}}}, {});
  Scenario scenario;
  Trace trace;
  ReadableLog log;
  // The log is told the store's content once, before boot 1. The old value 0x1 expected in boot 2
  // must therefore come from following boot 1's write; a log that kept its first knowledge would
  // print 0x0 -> 0x2.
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
  // Searches from boot 2's first line on, since boot 1 wrote the mirror too and its SetVariable
  // line would be found first.
  EXPECT_EQ(LinesAfter(text.substr(second), "SetVariable KivSetupSSP", 2),
            (std::vector<std::string>{"    1 of 45 mirrored fields changed",
                                      "    entry 1 (Setup 0xf89 -> mirror 0x23, byte): 0x1 -> 0x2"}))
      << text;
}

// A final newline adds no empty element, so back() is the last line actually printed.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts matching lines, not matches: a line with two hits adds one. The pattern is searched
// anywhere in the line unless it is anchored with ^ and $.
size_t Count(const std::string &text, const std::string &pattern) {
  size_t count = 0;
  for (const std::string &line : Lines(text)) count += std::regex_search(line, std::regex(pattern));
  return count;
}

// Debug print on: every message goes to the marker port, the debugger, the
// UART and the raw UART.
std::string DebugPrintScenario(const std::string &settings = "") {
  // `settings` is pasted in behind the filter mask, so it must start with a comma or close the
  // object itself. Of the two final braces the first closes the innermost object and the second
  // the scenario; a text that closes "settings" must therefore leave another object open, as the
  // slow UART case does with "uart".
  return R"({"settings": {"DebugPrintEnable": 1, "DebugFilterMask": "0x0004000000000000")" + settings + "}}";
}

TEST(ReadableLogTest, AMarkerFrameIsOneLineOfTextAndItsPortBytesShowOnlyWhenAskedFor) {
  struct Case {
    const char *name;
    std::string settings;
    std::string rawByte;  // how one byte of the frame ('K', 0x4b) shows when asked for
  } cases[] = {
      {"marker port 0x80, the POST-code display's", "", "  POST code 0x4b on port 0x80"},
      // The driver's setting and the machine's capture, both at 0x90.
      {"marker port 0x90", R"(, "DebugMarkerPort": "0x90"}, "machine": {"devices": {"marker_port": "0x90"})",
       "  OUT 0x90 <- 0x4b (8-bit)"},
  };
  for (const Case &c : cases) {
    const std::string port = c.settings.empty() ? "0x80" : "0x90";
    const std::string text = "marker port " + port + ": \"KivS3LibPrivateData allocation\\r\\n\"";
    const std::string normal = LogOf(Store({}, {}), DebugPrintScenario(c.settings));
    EXPECT_EQ(Count(normal, "^  " + std::regex_replace(text, std::regex(R"([\\()])"), R"(\$&)") + "$"), 1u)
        << c.name << "\n" << normal;
    EXPECT_EQ(Count(normal, "POST code"), 0u) << c.name << "\n" << normal;
    EXPECT_EQ(Count(normal, "OUT " + port), 0u) << c.name << "\n" << normal;

    const std::string bytes = LogOf(Store({}, {}), DebugPrintScenario(c.settings), 1, kLogPortBytes);
    EXPECT_NE(bytes.find(text), std::string::npos) << c.name;
    EXPECT_NE(bytes.find(c.rawByte + "\n"), std::string::npos) << c.name << "\n" << bytes;
    // The frame's start and end markers, "_STR" and "_END", among the bytes.
    EXPECT_NE(bytes.find("5f535452"), std::string::npos) << c.name;
    EXPECT_NE(bytes.find("5f454e44"), std::string::npos) << c.name;
    EXPECT_NE(bytes.find("IN  0x3fd -> 0x60 (8-bit)"), std::string::npos) << c.name << ": the UART's ports too";
  }
  // The halt display's POST codes are no marker frame: they show at -v.
  const std::string halt = LogOf(Store({}, {}), R"({"mmio_config_msr": 0})");
  EXPECT_NE(halt.find("  POST code 0x00090869 on port 0x80\n"), std::string::npos) << halt;
  EXPECT_NE(halt.find("  POST code 0xdead on port 0xe0\n"), std::string::npos) << halt;
}

TEST(ReadableLogTest, EachUartLineNamesTheBackEndThatWroteIt) {
  struct Case {
    const char *name;
    std::string settings;
    std::vector<std::string> lines;
  } cases[] = {
      {"both at 0x3F8, one UART", "",
       {"  UART 0x3f8 (16550 back end): \"KivS3LibPrivateData allocation\"",
        "  UART 0x3f8 (raw UART back end): \"KivS3LibPrivateData allocation\""}},
      {"the 16550 at 0x2F8, the raw UART at 0x3F8", R"(, "DebugSerialBase": "0x2F8"}, "machine": {"devices": {"uart": "0x2F8"})",
       {"  UART 0x2f8 (16550 back end): \"KivS3LibPrivateData allocation\"",
        "  UART 0x3f8 (raw UART back end): \"KivS3LibPrivateData allocation\""}},
      {"a slow 16550 at 0x3F8: still a wait before each byte",
       R"(}, "uart": {"ready_after_reads": 3)",  // closes "settings", opens "uart"
       {"  UART 0x3f8 (16550 back end): \"KivS3LibPrivateData allocation\"",
        "  UART 0x3f8 (raw UART back end): \"KivS3LibPrivateData allocation\""}},
  };
  for (const Case &c : cases) {
    const std::string log = LogOf(Store({}, {}), DebugPrintScenario(c.settings));
    std::vector<std::string> uart;
    for (const std::string &line : Lines(log)) {
      if (line.find("KivS3LibPrivateData allocation") != std::string::npos && line.find("UART") != std::string::npos) {
        uart.push_back(line);
      }
    }
    EXPECT_EQ(uart, c.lines) << c.name << "\n" << log;
  }
}

TEST(ReadableLogTest, EveryServiceCallShowsItsStatus) {
  const char *services[] = {"GetVariable", "SetVariable", "LocateProtocol", "InstallProtocolInterface",
                            "CreateEvent", "CreateEventEx", "RegisterProtocolNotify", "SignalEvent",
                            "CloseEvent", "AllocatePool", "FreePool"};
  struct Case {
    const char *name;
    std::string scenario;
    std::string mustShow;
  } cases[] = {
      {"a changed field", "{}", "  SetVariable KivSetupSSP (1668 bytes, attributes 0x7) -> Success"},
      {"SetVariable failing", R"({"faults": [{"service": "SetVariable", "call": 1, "status": "0x8000000000000007"}]})",
       "  SetVariable KivSetupSSP -> Device Error [fault injected]"},
  };
  for (const Case &c : cases) {
    const std::string log = LogOf(Store({{0xF8A, {0x07}}}, {}), c.scenario, 2);
    EXPECT_NE(log.find(c.mustShow + "\n"), std::string::npos) << c.name << "\n" << log;
    size_t calls = 0;
    for (const std::string &line : Lines(log)) {
      for (const char *service : services) {
        // rfind from position 0 is a starts-with test. The space after the name keeps
        // "CreateEvent" from also matching a CreateEventEx line, so a line counts for one service
        // at most.
        if (line.rfind("  " + std::string(service) + " ", 0) != 0) continue;
        calls++;
        // A status is a capitalised name followed by a comma, the end of the line or a bracketed
        // note such as [fault injected]; a bare number fails.
        EXPECT_TRUE(std::regex_search(line, std::regex(" -> [A-Z][A-Za-z ]+(,|$| \\[)"))) << c.name << ": " << line;
      }
    }
    // Without this the loop would pass on a log in which no line looked like a service call.
    EXPECT_GT(calls, 20u) << c.name;
  }
}

TEST(ReadableLogTest, TheResumeScriptStateSaysWhyNothingWasLockedOrClosed) {
  struct Case {
    const char *name;
    std::vector<Poke> setup;
    std::string scenario;
    std::string state;  // the state line of the last boot
  } cases[] = {
      {"a reset before Ready To Lock and Ready To Boot", {{0xF89, {0x01}}}, "{}",
       "boot 1: resume-script state: locked 0, closed 0 (not locked: DXE_SMM_READY_TO_LOCK_PROTOCOL was not "
       "installed before the boot ended; nothing closed: the boot ended (warm reset) without Ready To Boot)"},
      {"no table built", {}, "{}",
       "boot 1: resume-script state: locked 1, closed 0 (nothing closed: no resume-script table was built, so the "
       "close at Ready To Boot found none)"},
      {"no Ready To Boot", {}, R"({"ready_to_boot": {"signals": 0}})",
       "boot 1: resume-script state: locked 1, closed 0 (nothing closed: the boot ended (completed) without Ready To "
       "Boot)"},
      {"a table closed", {}, R"({"s3_table": {"size": 512}})",
       "boot 1: resume-script state: locked 1, closed 1, table freed"},
  };
  for (const Case &c : cases) {
    const std::string log = LogOf(Store(c.setup, {}), c.scenario);
    // The newline pins the end of the line: the reason must be complete, and the closed table's
    // line must carry no reason after "table freed".
    EXPECT_NE(log.find(c.state + "\n"), std::string::npos) << c.name << "\n" << log;
  }
}

TEST(ReadableLogTest, HaltCodesHaveOneFormAndEachBootEndsWithItsOneEndLine) {
  const std::string halt = LogOf(Store({}, {}), R"({"mmio_config_msr": 0})");
  EXPECT_NE(halt.find("boot 1 ended: halted with code 0x00090869\n"), std::string::npos) << halt;
  // The padded form does not contain this text, because zeros follow its 0x, so a hit means the
  // code was also printed unpadded.
  EXPECT_EQ(halt.find("0x90869"), std::string::npos) << "one form for a halt code:\n" << halt;
  // The end line, then only what explains it: the halt's site.
  const std::vector<std::string> lines = Lines(halt);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "boot 1 ended: halted with code 0x00090869");
  EXPECT_EQ(lines.back().rfind("  0x00090869: ", 0), 0u) << lines.back();

  // A reset, then a quiet boot: each boot's lines end with its end line, after
  // what the model found after the boot.
  const std::string cycle = LogOf(Store({{0xF89, {0x01}}}, {}), "{}", 2);
  std::vector<std::string> ends;
  std::string previous;
  for (const std::string &line : Lines(cycle)) {
    // When boot 2's first line comes up, `previous` still holds the last line of boot 1, so it has
    // to be saved before it is overwritten. The last line of boot 2 is left over after the loop.
    if (line.rfind("boot 2: driver image loaded", 0) == 0) ends.push_back(previous);
    previous = line;
  }
  ends.push_back(previous);
  EXPECT_EQ(ends, (std::vector<std::string>{"boot 1 ended: warm reset (ResetSystem)", "boot 2 completed without a reset"}))
      << cycle;
  // The comparison above looks at the last line of each boot; this count makes sure no second end
  // line stands earlier in either.
  EXPECT_EQ(Count(cycle, "^boot [0-9]+ (ended|completed)"), 2u) << cycle;
  EXPECT_EQ(Count(cycle, "^boot 2: resume-script state"), 1u);
}

}  // namespace
}  // namespace dxesim::test
