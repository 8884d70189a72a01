// Whole boots with the real image: how boots end, and what survives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim::test {
namespace {

// The driver's start-up checks that the MMIO configuration is enabled.
constexpr const char *kPlatform = R"({"machine": {"msrs": {"0xC0010058": "0x1"}}})";

// Carries a test's callbacks into the boot, on either side of the driver's entry point. Each
// callback is tested before the call because a test may leave it unset, and calling an empty
// std::function throws.
struct HookModule : Module {
  std::function<void(Platform &)> before, after;
  const char *Name() const override { return "test_hooks"; }
  void BeforeEntry(Platform &p) override {
    if (before) before(p);
  }
  void AfterEntry(Platform &p) override {
    if (after) after(p);
  }
};

class BootRunnerTest : public ::testing::Test {
 protected:
  // The lambda reads before and after when the runner calls it, not here, so a test can assign
  // them once the fixture exists. It copies them into a new module, so assigning them later
  // doesn't change a module already made.
  BootRunnerTest() : scenario(Scenario::FromText(kPlatform)), runner(store, scenario, trace) {
    runner.onPlatform = [this](Platform &p) {
      auto module = std::make_unique<HookModule>();
      module->before = before;
      module->after = after;
      p.AddModule(std::move(module));
    };
  }
  // The runner is built from the store, scenario and trace, and members are initialised in the
  // order they are declared, so it has to stay below them.
  VariableStore store;
  Trace trace;
  Scenario scenario;
  BootRunner runner;
  std::function<void(Platform &)> before, after;
};

TEST_F(BootRunnerTest, ABootEndsWhereTheResetHaltOrHangHappensAndNeverReturnsThere) {
  bool returned = false;
  struct Case {
    const char *what;
    bool beforeEntry;
    std::function<void(Platform &)> action;
    const char *reason;
    const char *resetType;
    bool entryReturned;
  } cases[] = {
      {"ResetSystem before entry", true,
       [](Platform &p) { p.Fw().RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr); }, "reset",
       "warm", false},
      {"0x0E to the reset port", false, [](Platform &p) { p.Cpu().IoWrite(0xCF9, 8, 0x0E); }, "reset", "cold", true},
      {"endless PAUSE", false,
       [](Platform &p) {
         for (;;) p.Cpu().Pause();
       },
       "hang", "", true},
      {"a device's halt", false, [](Platform &p) { p.EndBoot(dxesim::EndReason::Halt, "", 0x00070268, "test"); }, "halt", "", true},
      {"nothing", false, [](Platform &) {}, "completed", "", true},
  };
  for (const Case &c : cases) {
    returned = false;
    auto action = c.action;
    (c.beforeEntry ? before : after) = [&returned, action](Platform &p) {
      action(p);
      returned = true;
    };
    (c.beforeEntry ? after : before) = nullptr;
    BootOutcome outcome = runner.RunBoot();
    EXPECT_EQ(dxesim::EndReasonName(outcome.end.reason), c.reason) << c.what;
    EXPECT_EQ(outcome.end.resetType, c.resetType) << c.what;
    EXPECT_EQ(outcome.entryStatus.has_value(), c.entryReturned) << c.what;
    EXPECT_EQ(returned, std::string(c.reason) == "completed") << c.what;
    auto ends = trace.OfKind("boot_end");
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back()->Text("reason"), c.reason) << c.what;
    EXPECT_EQ(ends.back()->boot, outcome.boot);
    // However the boot ended, what the modules found after it (the
    // resume-script state, always) comes before its end, the boot's last record.
    std::vector<std::string> kinds;
    for (const TraceRecord &r : trace.Records()) {
      if (r.boot == outcome.boot) kinds.push_back(r.kind);
    }
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "s3_state"), 1) << c.what;
    EXPECT_EQ(kinds.back(), "boot_end") << c.what;
  }
  EXPECT_EQ(trace.OfKind("boot_end").size(), std::size(cases)) << "one end per boot";
}

TEST_F(BootRunnerTest, NonVolatileVariablesOutliveTheBootAndVolatileOnesDoNot) {
  CHAR16 kept[] = u"Kept", lost[] = u"Lost";
  before = [&](Platform &p) {
    if (p.Boot() != 1) return;
    uint8_t data = 0x5A;
    p.Fw().RuntimeServices()->SetVariable(kept, dxesim::MutableGuid(dxesim::kSetupVariableGuid), 7, 1, &data);
    p.Fw().RuntimeServices()->SetVariable(lost, dxesim::MutableGuid(dxesim::kSetupVariableGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &data);
    p.Cpu().IoWrite(0xCF9, 8, 0x06);
  };
  int saved = 0;
  runner.afterBoot = [&](const BootOutcome &) { saved++; };
  auto outcomes = runner.RunUntilQuiet();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].end.reason, dxesim::EndReason::Reset);
  EXPECT_EQ(outcomes[1].end.reason, dxesim::EndReason::Completed);
  EXPECT_EQ(saved, 2);
  EXPECT_NE(store.Find(u"Kept", dxesim::kSetupVariableGuid), nullptr);
  EXPECT_EQ(store.Find(u"Lost", dxesim::kSetupVariableGuid), nullptr);
}

TEST_F(BootRunnerTest, UntilQuietStopsAtTheFirstBootThatDoesNotReset) {
  after = [](Platform &p) {
    if (p.Boot() == 2) p.EndBoot(dxesim::EndReason::Halt, "", 1, "test");
    p.Cpu().IoWrite(0xCF9, 8, 0x06);
  };
  auto outcomes = runner.RunUntilQuiet(10);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].end.reason, dxesim::EndReason::Halt);
  EXPECT_EQ(ExitStatusFor(outcomes[1].end), kExitHalt);
  BootRunner always(store, scenario, trace);
  always.onPlatform = [](Platform &p) {
    auto module = std::make_unique<HookModule>();
    module->after = [](Platform &q) { q.Cpu().IoWrite(0xCF9, 8, 0x06); };
    p.AddModule(std::move(module));
  };
  EXPECT_EQ(always.RunUntilQuiet(3).size(), 3u);
}

TEST_F(BootRunnerTest, TheUsualPlatformInstallsTheTriggerOnceAfterTheEntryPointReturns) {
  BootOutcome outcome = runner.RunBoot();
  ASSERT_EQ(outcome.end.reason, dxesim::EndReason::Completed);
  size_t returnedAt = 0, installs = 0, installedAt = 0;
  for (size_t i = 0; i < trace.Size(); i++) {
    const TraceRecord &r = trace.Records()[i];
    if (r.Is("entry") && r.Text("event") == "return") returnedAt = i;
    if (r.Is("protocol_install") && r.Text("protocol") == "TRIGGER_PROTOCOL") installs++, installedAt = i;
  }
  EXPECT_EQ(installs, 1u);
  EXPECT_GT(installedAt, returnedAt);
  // Every record carries its boot and a seq that counts up from 1.
  for (size_t i = 0; i < trace.Size(); i++) EXPECT_EQ(trace.Records()[i].seq, i + 1);
}

}  // namespace
}  // namespace dxesim::test
