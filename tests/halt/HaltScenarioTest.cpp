// Whole boots in the platform model: a halt during start-up is reported as
// the boot's end with its code, held for the P-state's 2.5 s per value, and
// released by an attached debugger back into the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/machine/devices/PostCodeDisplay.h"

namespace dxesim {
namespace {

using json = nlohmann::json;

// With the MMIO configuration window disabled, the resume-script library's
// constructor halts with this code during start-up.
constexpr uint32_t kMmioConfigMsr = 0xC0010058;
constexpr uint64_t kMmioWindowHalt = 0x00090869;

struct HaltRun {
  Trace trace;
  BootOutcome outcome;

  // The 32-bit values on port 0x80 with the TSC of each write.
  std::vector<const TraceRecord *> PostCodes() const {
    std::vector<const TraceRecord *> out;
    for (const TraceRecord *record : trace.OfKind("post_code")) {
      if (record->Number("port") == 0x80 && record->Number("width") == 32) out.push_back(record);
    }
    return out;
  }
};

HaltRun BootWithHalt(const json &scenario) {
  HaltRun run;
  VariableStore store;
  Scenario parsed = Scenario::FromJson(scenario);
  BootRunner runner(store, parsed, run.trace);
  runner.onPlatform = [](Platform &platform) { platform.Cpu().SetMsr(kMmioConfigMsr, 0); };
  run.outcome = runner.RunBoot();
  return run;
}

TEST(HaltScenario, EndlessDisplayEndsTheBootAsHaltWithTheCode) {
  struct Case {
    const char *name;
    json scenario;
    uint64_t holdTicks;  // 2.5 s of the current P-state's core clock
    size_t cycles;
  };
  const Case cases[] = {
      {"default P0, 3.2 GHz", json::object(), 8000000000ull, 1},
      {"P2, 1.6 GHz", {{"machine", {{"pstate", {{"current", 2}}}}}}, 4000000000ull, 1},
      {"P5 defined as multiplier 100, divisor 8",
       {{"machine", {{"pstate", {{"current", 5}, {"definitions", {{"5", "0x864"}}}}}}}},
       6250000000ull,
       1},
      {"three cycles", {{"post_code_display", {{"halt_cycles", 3}}}}, 8000000000ull, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HaltRun run = BootWithHalt(c.scenario);
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Halt);
    EXPECT_EQ(run.outcome.end.code, kMmioWindowHalt);
    EXPECT_EQ(run.outcome.end.detail, "endless halt display");
    EXPECT_FALSE(run.outcome.entryStatus.has_value()) << "the entry point never returns from a halt";

    const auto display = run.trace.OfKind("post_code");
    ASSERT_FALSE(display.empty());
    EXPECT_EQ(display[0]->Number("port"), 0xE0u);
    EXPECT_EQ(display[0]->Number("value"), 0xDEADu);
    const auto codes = run.PostCodes();
    ASSERT_EQ(codes.size(), 1 + 6 * c.cycles);
    EXPECT_EQ(codes[0]->Number("value"), kMmioWindowHalt);
    const auto cycle = PostCodeDisplay::HaltCycle(uint32_t(kMmioWindowHalt));
    for (size_t i = 1; i < codes.size(); i++) {
      EXPECT_EQ(codes[i]->Number("value"), cycle[(i - 1) % 6]) << "value " << i;
    }
    // Each hold ends at the first TSC read past start + ticks; the PAUSE
    // fast-forward overshoots by at most one of its largest steps.
    const TscRates rates;
    const uint64_t overshoot = (rates.pause << rates.pauseShiftCap) + 10000;
    for (size_t i = 2; i < codes.size(); i++) {
      const uint64_t held = codes[i]->Number("tsc") - codes[i - 1]->Number("tsc");
      EXPECT_GT(held, c.holdTicks) << "value " << i - 1;
      EXPECT_LE(held, c.holdTicks + overshoot) << "value " << i - 1;
    }
  }
}

TEST(HaltScenario, DebuggerReleasesTheHaltBackIntoTheDriver) {
  HaltRun run = BootWithHalt({{"machine", {{"debugger_answer", "0x1"}}}});
  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  EXPECT_TRUE(run.outcome.entryStatus.has_value());
  const auto queries = run.trace.OfKind("debugger_query");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0]->Number("ecx"), kMmioWindowHalt);
  EXPECT_EQ(queries[0]->Number("answer"), 1u);
  // The code stays on the display; nothing scrolls.
  const auto codes = run.PostCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0]->Number("value"), kMmioWindowHalt);
  for (const TraceRecord *code : codes) {
    EXPECT_NE(code->Number("value"), PostCodeDisplay::HaltCycle(uint32_t(kMmioWindowHalt))[0]);
  }
}

TEST(HaltScenario, KeysAreCheckedStrictly) {
  const char *const bad[] = {
      R"({"machine": {"pstate": {"current": 8}}})",
      R"({"machine": {"pstate": {"definitions": {"8": 1}}}})",
      R"({"machine": {"pstate": {"definitions": [1, 2]}}})",
      R"({"machine": {"pstate": {"curent": 1}}})",
      R"({"machine": {"debugger_answer": "0x10000"}})",
      R"({"post_code_display": {"halt_cycles": 0}})",
      R"({"post_code_display": {"cycles": 2}})",
  };
  for (const char *text : bad) {
    EXPECT_THROW(Scenario::FromText(text, "test"), ScenarioError) << text;
  }
}

}  // namespace
}  // namespace dxesim
