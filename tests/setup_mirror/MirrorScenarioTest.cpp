// Whole boots in the platform model: the mirror's paths, the late callbacks
// with the token service and the trigger as a scenario sets them up, the
// entry point's handling of the main routine's status, and the cycle from a
// changed option to a quiet boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/runner/BootRunner.h"
#include "core/DriverEntry.h"
#include "sim/image/DriverImage.h"
#include "sim/trace/PlatformGuids.h"
#include "MirrorByteMap.h"
#include "sim/runner/Scenario.h"
#include "tests/support/ExpectedTokenMap.h"

namespace mirror_test {
namespace {

using dxesim::TraceRecord;

// A test edits the in-step pair setup_ and mirror_, Boot stores it and runs the platform, and the
// remaining helpers read the results back from trace_. Trace records are selected by boot number,
// which starts at 1. Tests that loop over cases reset trace_ and store_ themselves, because the
// fixture is rebuilt only between tests.
class MirrorScenarioTest : public testing::Test {
 protected:
  void SetUp() override { MakeInStep(setup_, mirror_); }

  // Edits to the two vectors reach a boot only once they are put in the store. This call also
  // brings back a variable that was erased from it before.
  void Store() {
    store_.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup_});
    store_.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror_});
  }

  // With untilQuiet the count is an upper limit: the last test allows three boots and gets two
  // outcomes.
  std::vector<dxesim::BootOutcome> Boot(const std::string &scenario, uint32_t boots, bool untilQuiet = false) {
    Store();
    scenario_ = dxesim::Scenario::FromText(scenario);
    dxesim::BootRunner runner(store_, scenario_, trace_);
    runner.onPlatform = [this](dxesim::Platform &platform) {
      if (onPlatform_) onPlatform_(platform);
    };
    return untilQuiet ? runner.RunUntilQuiet(boots) : runner.Run(boots);
  }

  // The pointers lead into trace_, so they must not be used after it is cleared.
  std::vector<const TraceRecord *> Records(uint32_t boot, const char *kind) const {
    std::vector<const TraceRecord *> found;
    for (const TraceRecord &r : trace_.Records()) {
      if (r.boot == boot && r.Is(kind)) found.push_back(&r);
    }
    return found;
  }
  // The mirror's own callbacks that ran, in order (the other libraries' are left out).
  std::vector<std::string> Notified(uint32_t boot) const {
    std::vector<std::string> names;
    for (const TraceRecord *r : Records(boot, "event_notify")) {
      const std::string name = r->Text("notify");
      if (name == "SetupMirrorTokenCallBack" || name == "PmRegisterCallBack") names.push_back(name);
    }
    return names;
  }
  size_t Services(uint32_t boot, const std::string &service) const {
    size_t count = 0;
    for (const TraceRecord *r : Records(boot, "service")) count += r->Text("service") == service;
    return count;
  }
  std::vector<std::string> TokenOps(uint32_t boot) const {
    std::vector<std::string> ops;
    for (const TraceRecord *r : Records(boot, "token")) ops.push_back(r->Text("op"));
    return ops;
  }
  // Values written to port 0xCD7 (the power-management data port).
  std::vector<uint64_t> PmDataWrites(uint32_t boot) const {
    std::vector<uint64_t> values;
    for (const TraceRecord *r : Records(boot, "io")) {
      // The index written to 0xCD6 and the read of the old value are left out, so one callback run
      // gives one value.
      if (r->Text("dir") == "out" && r->Number("port") == 0xCD7) values.push_back(r->Number("value"));
    }
    return values;
  }

  std::vector<UINT8> setup_, mirror_;
  dxesim::VariableStore store_;
  dxesim::Trace trace_;
  dxesim::Scenario scenario_;
  std::function<void(dxesim::Platform &)> onPlatform_;
};

TEST_F(MirrorScenarioTest, PathsOfOneBoot) {
  struct Case {
    const char *name;
    void (*change)(std::vector<UINT8> &setup, std::vector<UINT8> &mirror, dxesim::VariableStore &store);
    size_t writes;
    std::vector<std::string> notified;
    const char *end;
    const char *detail;
  };
  const Case cases[] = {
      {"Setup absent", [](auto &s, auto &, auto &store) { s[0xF89] ^= 1; store.Erase(u"Setup", dxesim::kSetupVariableGuid); },
       0, {"PmRegisterCallBack"}, "completed", ""},
      {"all equal", [](auto &, auto &, auto &) {}, 0, {"PmRegisterCallBack"}, "completed", ""},
      {"only the special option", [](auto &s, auto &, auto &) { s[kSpecialSetup] = 0x02; }, 1, {}, "reset",
       "ResetSystem"},
      {"only the list", [](auto &s, auto &, auto &) { s[0xFB8] ^= 0x10; }, 1, {"SetupMirrorTokenCallBack"}, "reset",
       "ResetSystem"},
      {"both", [](auto &s, auto &, auto &) { s[kSpecialSetup] = 0x00; s[0xF81] ^= 0x01; }, 2,
       {"SetupMirrorTokenCallBack"}, "reset", "ResetSystem"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    store_ = dxesim::VariableStore();
    MakeInStep(setup_, mirror_);
    Store();
    c.change(setup_, mirror_, store_);
    if (store_.Find(u"Setup", dxesim::kSetupVariableGuid) != nullptr) store_.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup_});
    scenario_ = dxesim::Scenario::FromText("{}");
    dxesim::BootRunner runner(store_, scenario_, trace_);
    auto outcome = runner.RunBoot();
    EXPECT_EQ(Records(1, "variable_write").size(), c.writes);
    EXPECT_EQ(Notified(1), c.notified);
    EXPECT_EQ(dxesim::EndReasonName(outcome.end.reason), c.end);
    EXPECT_EQ(outcome.end.detail, c.detail);
    if (outcome.end.reason == dxesim::EndReason::Reset) EXPECT_EQ(outcome.end.resetType, "warm");
  }
}

TEST_F(MirrorScenarioTest, LateCallBacksAsTheScenarioSetsThemUp) {
  struct Case {
    const char *name;
    const char *scenario;
    bool listDiffers;
    std::vector<std::string> notified;
    std::vector<std::string> tokenOps;  // empty: checked by count below
    size_t setterCalls;
    const char *end;
    const char *detail;
  };
  const Case cases[] = {
      {"mirror gone when the callback reads it", R"({"faults": [{"service": "GetVariable", "call": 3, "status": "0x800000000000000E"}]})",
       true, {"SetupMirrorTokenCallBack", "PmRegisterCallBack"}, {}, 0, "completed", ""},
      {"no token service", R"({"token_service": {"present": false}})", true,
       {"SetupMirrorTokenCallBack", "PmRegisterCallBack"}, {}, 0, "completed", ""},
      {"the service fails to open: the reset follows", R"({"token_service": {"open_status": "0x8000000000000003"}})",
       true, {"SetupMirrorTokenCallBack"}, {"OpenTokenService"}, 0, "reset", "ResetSystem"},
      {"a warning from the opening: the push runs", R"({"token_service": {"open_status": "0x3"}})", true,
       {"SetupMirrorTokenCallBack"}, {}, 0, "reset", "ResetSystem"},
      {"every setter fails: the walk goes on, the reset follows",
       R"({"token_service": {"setter_status": "0x8000000000000007"}})", true, {"SetupMirrorTokenCallBack"}, {}, 0,
       "reset", "ResetSystem"},
      {"ResetSystem returns: port 0xCF9 resets", R"({"reset_system_returns": true})", true,
       {"SetupMirrorTokenCallBack"}, {}, 0, "reset", "port 0xcf9"},
      {"neither resets: the boot hangs in the callback", R"({"reset_system_returns": true, "reset_control": {"enabled": false}})",
       true, {"SetupMirrorTokenCallBack"}, {}, 0, "hang", nullptr},
      {"a second trigger installation runs nothing", R"({"trigger_protocol": {"install_at": ["after_entry", "end_of_boot"]}})",
       false, {"PmRegisterCallBack"}, {}, 0, "completed", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    store_ = dxesim::VariableStore();
    MakeInStep(setup_, mirror_);
    if (c.listDiffers) setup_[0xF89] ^= 0x01;
    auto outcomes = Boot(c.scenario, 1);
    EXPECT_EQ(Notified(1), c.notified);
    if (!c.tokenOps.empty()) EXPECT_EQ(TokenOps(1), c.tokenOps);
    EXPECT_EQ(dxesim::EndReasonName(outcomes[0].end.reason), c.end);
    if (c.detail != nullptr) EXPECT_EQ(outcomes[0].end.detail, c.detail);
    const bool pushed = outcomes[0].end.reason != dxesim::EndReason::Completed && TokenOps(1).size() > 1;
    if (pushed) {
      // Open, begin, the rows of this mirror, finish, close; the setters in scope 3.
      std::vector<std::string> ops = TokenOps(1);
      EXPECT_EQ(ops.front(), "OpenTokenService");
      EXPECT_EQ(ops[1], "BeginTokenWrites");
      EXPECT_EQ(ops[ops.size() - 2], "FinishTokenWrites");
      EXPECT_EQ(ops.back(), "CloseTokenService");
    }
  }
}

TEST_F(MirrorScenarioTest, PmCallBackReadModifyWritesRegisterBB) {
  struct Case {
    const char *preset;
    uint64_t written;
  };
  const Case cases[] = {{"0x00", 0x40}, {"0xFF", 0xFF}, {"0x40", 0x40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.preset);
    trace_.Clear();
    store_ = dxesim::VariableStore();
    auto outcomes = Boot(std::string(R"({"pm_registers": {"0xBB": ")") + c.preset + "\"}}", 1);
    EXPECT_EQ(outcomes[0].end.reason, dxesim::EndReason::Completed);
    EXPECT_EQ(PmDataWrites(1), std::vector<uint64_t>{c.written});
  }
}

// A substitute main routine returns the status under test.
EFI_STATUS gMainStatus;
// The status comes from a global, as the fixed signature leaves no way to pass one in.
EFI_STATUS SubstituteMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return gMainStatus; }
// Every function of the PE image uses the Microsoft convention, its main routine too.
EFI_STATUS EFIAPI SubstituteMainForPe(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return gMainStatus; }

TEST_F(MirrorScenarioTest, EntryPointTearsDownOnlyOnAnError) {
  struct Case {
    EFI_STATUS status;
    bool tearDown;
  };
  // A warning has no top bit, so it counts as success here: the status is handed on and nothing is
  // torn down.
  const Case cases[] = {{EFI_INVALID_PARAMETER, true}, {EFI_OUT_OF_RESOURCES, true}, {EFI_WARN_WRITE_FAILURE, false},
                        {EFI_SUCCESS, false}};
  // Overwrites the image's main routine pointer, which has to happen before the entry point reads
  // it. The substitute must match the image's calling convention, because a call through the wrong
  // one is undefined.
  onPlatform_ = [](dxesim::Platform &platform) {
    void *main = platform.Image()->Kind() == dxesim::ImageKind::Pe ? reinterpret_cast<void *>(SubstituteMainForPe)
                                                                    : reinterpret_cast<void *>(SubstituteMain);
    *platform.Image()->Get<void *>("mDriverMainRoutine") = main;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "main routine returns 0x" << std::hex << c.status);
    trace_.Clear();
    store_ = dxesim::VariableStore();
    gMainStatus = c.status;
    auto outcomes = Boot("{}", 1);
    ASSERT_TRUE(outcomes[0].entryStatus.has_value());
    EXPECT_EQ(*outcomes[0].entryStatus, c.status);
    // The tear-down closes the resume-script library's two events inside the entry point.
    size_t closedInEntry = 0;
    bool inEntry = false;
    for (const TraceRecord &r : trace_.Records()) {
      // A call record opens the window and any other entry record closes it, so events closed
      // later in the boot are not counted.
      if (r.Is("entry")) inEntry = r.Text("event") == "call";
      if (inEntry && r.Is("service") && r.Text("service") == "CloseEvent") closedInEntry++;
    }
    EXPECT_EQ(closedInEntry, c.tearDown ? 2u : 0u);
    // The substitute arms nothing, so the mirror's callbacks never run.
    EXPECT_TRUE(Notified(1).empty());
  }
}

// From a changed option to the quiet boot: boot 1 writes the mirror, pushes the
// tokens and resets; boot 2 finds everything equal and only sets the PM bit.
TEST_F(MirrorScenarioTest, ChangedOptionReachesAQuietBootAndTheTokenStore) {
  setup_[0xF89] ^= 0x01;  // mirror 0x023, token map row 1
  setup_[0xFAD] = 0x01;   // mirror 0x027 enables the dword at 0x028 (row 3)
  auto outcomes = Boot("{}", 3, /*untilQuiet=*/true);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].end.reason, dxesim::EndReason::Reset);
  EXPECT_EQ(outcomes[0].end.resetType, "warm");
  EXPECT_EQ(outcomes[1].end.reason, dxesim::EndReason::Completed);

  EXPECT_EQ(Records(1, "variable_write").size(), 1u);
  EXPECT_EQ(Notified(1), std::vector<std::string>{"SetupMirrorTokenCallBack"});
  EXPECT_TRUE(Records(2, "variable_write").empty());
  EXPECT_TRUE(Records(2, "token").empty());
  EXPECT_EQ(Notified(2), std::vector<std::string>{"PmRegisterCallBack"});
  ASSERT_EQ(PmDataWrites(2).size(), 1u);
  EXPECT_TRUE(PmDataWrites(2)[0] & 0x40);

  // The push made the setter calls the token map gives for the stored mirror,
  // in order, and the store holds exactly the tokens they wrote.
  const dxesim::Variable *mirror = store_.Find(u"KivSetupSSP", dxesim::kSetupSspVariableGuid);
  ASSERT_NE(mirror, nullptr);
  const std::vector<expected::SetterCall> want = expected::ExpectedSetterCalls(mirror->data.data());
  std::vector<expected::SetterCall> pushed;
  for (const TraceRecord *r : Records(1, "token")) {
    if (r->Text("op").rfind("SetToken", 0) != 0) continue;
    pushed.push_back({r->Text("op"), uint8_t(r->Number("scope")), uint32_t(r->Number("token")),
                      uint32_t(r->Number("value"))});
  }
  EXPECT_EQ(pushed, want);
  std::vector<expected::SetterCall> stored;
  for (const dxesim::StoredToken &token : store_.Tokens()) {
    const char *setter = token.width == 32 ? "SetTokenDword" : token.width == 16 ? "SetTokenWord" : "SetTokenByte";
    stored.push_back({setter, token.scope, token.token, uint32_t(token.value)});
  }
  std::vector<expected::SetterCall> wantStored;
  for (expected::SetterCall call : want) {
    if (call.Setter.rfind("SetTokenByte", 0) == 0) call.Setter = "SetTokenByte";  // both byte setters store 8 bits
    wantStored.push_back(call);
  }
  auto byToken = [](const expected::SetterCall &a, const expected::SetterCall &b) { return a.Token < b.Token; };
  std::sort(stored.begin(), stored.end(), byToken);
  std::sort(wantStored.begin(), wantStored.end(), byToken);
  EXPECT_EQ(stored, wantStored);
  const dxesim::StoredToken *row1 = store_.FindToken(3, 0x9DA294C2);
  ASSERT_NE(row1, nullptr);
  EXPECT_EQ(row1->value, setup_[0xF89]);
  ASSERT_NE(store_.FindToken(3, 0xA7C33753), nullptr);  // the dword behind guard 0x027
}

}  // namespace
}  // namespace mirror_test
