// Whole boots in the platform model: the resume-script library's paths as
// the trace shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/runner/BootRunner.h"
#include "core/DriverEntry.h"
#include "sim/image/DriverImage.h"
#include "sim/trace/LogRenderer.h"

namespace dxesim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

struct S3Run {
  Trace trace;
  BootOutcome outcome;

  std::vector<const TraceRecord *> Of(const char *kind) const { return trace.OfKind(kind); }
  std::vector<uint64_t> Halts() const {
    std::vector<uint64_t> codes;
    for (const TraceRecord *query : Of("debugger_query")) codes.push_back(query->Number("ecx"));
    return codes;
  }
  size_t Calls(const char *service) const {
    size_t count = 0;
    for (const ServiceCall &call : outcome.calls) count += call.service == service;
    return count;
  }
  const TraceRecord &State() const {
    auto states = Of("s3_state");
    EXPECT_EQ(states.size(), 1u);
    return *states.at(0);
  }
};

// One boot. `s3` holds the resume-script platform's scenario keys, `scenario`
// the others. A debugger that releases every halt is attached when asked.
S3Run Boot(const json &s3, json scenario = json::object(), bool releaseHalts = false,
           std::function<void(Platform &)> extra = {}) {
  S3Run run;
  VariableStore store;
  for (const auto &[key, value] : s3.items()) scenario[key] = value;
  Scenario parsed = Scenario::FromJson(scenario);
  BootRunner runner(store, parsed, run.trace);
  runner.onPlatform = [&](Platform &platform) {
    if (releaseHalts) DebuggerOf(platform).answer = [](uint32_t, uint32_t, uint32_t) -> uint16_t { return 1; };
    if (extra) extra(platform);
  };
  run.outcome = runner.RunBoot();
  return run;
}

const json kGoodTable = {{"size", 0x400}, {"boundary_offset", 0x100}, {"end_offset", 0x180}};

TEST(S3Scenario, DefaultBootCreatesThePrivateDataLocksItAndFindsNoTableAtReadyToBoot) {
  S3Run run = Boot(json::object());
  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  const TraceRecord &state = run.State();
  EXPECT_NE(state.Number("private_data"), 0u);
  EXPECT_EQ(state.Number("locked"), 1u);  // Ready To Lock after the trigger
  EXPECT_EQ(state.Number("closed"), 0u);
  EXPECT_EQ(state.Number("table"), 0u);
  EXPECT_THAT(run.Of("smm_communicate"), IsEmpty());
  EXPECT_THAT(run.Halts(), IsEmpty());
  EXPECT_GE(run.Calls("CreateEvent"), 1u);
  EXPECT_EQ(run.Calls("CreateEventEx"), 1u);
}

TEST(S3Scenario, GoodCloseHandsTheTableToSmmAndFreesIt) {
  S3Run run = Boot({{"s3_table", kGoodTable}});
  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  auto calls = run.Of("smm_communicate");
  ASSERT_EQ(calls.size(), 1u);
  const TraceRecord &call = *calls[0];
  const TraceRecord &state = run.State();
  EXPECT_EQ(call.Text("header_guid"), "5C4061F0-D051-4F43-BC23-5E5E89B3CEC0");
  EXPECT_EQ(call.Number("size"), 40u);
  EXPECT_EQ(call.Number("message_length"), 16u);
  EXPECT_EQ(call.Number("request"), 1u);
  EXPECT_EQ(call.Number("reserved"), 0u);
  EXPECT_EQ(call.Number("private_data"), state.Number("private_data"));
  // The handler read the live table during the call, already closed.
  EXPECT_EQ(call.Number("table_signature"), 0x5433534Bu);
  EXPECT_EQ(call.Number("end_marker"), 0xFFFFu);
  EXPECT_EQ(call.Number("locked"), 1u);
  EXPECT_EQ(state.Number("closed"), 1u);
  EXPECT_TRUE(state.Number("table_freed"));
  EXPECT_EQ(run.outcome.pool.badFrees, 0u);
}

// Ready To Lock before start-up, after the trigger, or never: Locked follows
// it; the close does not depend on it.
TEST(S3Scenario, LockedFollowsReadyToLock) {
  struct Case {
    const char *when;
    uint64_t locked;
  } const cases[] = {{"before_entry", 1}, {"after_trigger", 1}, {"never", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.when);
    S3Run run = Boot({{"ready_to_lock", c.when}, {"s3_table", kGoodTable}});
    EXPECT_EQ(run.State().Number("locked"), c.locked);
    EXPECT_EQ(run.State().Number("closed"), 1u);
  }
}

TEST(S3Scenario, AdoptingModuleCreatesNothingAndClosesNothing) {
  S3Run run = Boot({{"pcd", {{"token_575", "other_module"}}}, {"s3_table", kGoodTable}});
  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  EXPECT_EQ(run.Calls("CreateEventEx"), 0u);
  EXPECT_THAT(run.Of("smm_communicate"), IsEmpty());  // the close belongs to the first module
  EXPECT_EQ(run.State().Number("closed"), 0u);
  for (const TraceRecord *pcd : run.Of("pcd")) EXPECT_EQ(pcd->Text("op"), "Get64");
}

// Each broken close, released by the debugger: what it halts on and that the
// table survives, not closed, not run again at the second Ready To Boot.
TEST(S3Scenario, BrokenClosesKeepTheTable) {
  struct Case {
    const char *name;
    json s3;
    std::vector<uint64_t> halts;
    bool endMarker;
  } const cases[] = {
      {"wrong signature", {{"s3_table", {{"signature", "KS3X"}}}}, {0x00090672}, false},
      {"no boundary marker", {{"s3_table", {{"boundary_marker", false}}}}, {0x00090677}, false},
      {"token 576 zero", {{"s3_table", kGoodTable}, {"pcd", {{"token_576", 0}}}}, {0x00090821}, true},
      {"no SMM communication", {{"s3_table", kGoodTable}, {"smm_communication", {{"installed", false}}}},
       {0x00090835}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json s3 = c.s3;
    s3["ready_to_boot"] = {{"signals", 2}};
    S3Run run = Boot(s3, json::object(), /*releaseHalts=*/true);
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
    EXPECT_EQ(run.Halts(), c.halts);
    EXPECT_THAT(run.Of("smm_communicate"), IsEmpty());
    const TraceRecord &state = run.State();
    EXPECT_EQ(state.Number("closed"), 0u);
    EXPECT_FALSE(state.Number("table_freed"));
    EXPECT_EQ(state.Number("end_marker") == 0xFFFF, c.endMarker);
  }
}

TEST(S3Scenario, EndMarkerAtOffset0x200) {
  S3Run run = Boot({{"s3_table", {{"end_offset", 0x200}}}});
  auto calls = run.Of("smm_communicate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->Number("end_offset"), 0x200u);
  EXPECT_EQ(calls[0]->Number("end_marker"), 0xFFFFu);
}

TEST(S3Scenario, SignatureFixedWhileTheHaltWaitsIsClosedNormally) {
  S3Run run = Boot({{"s3_table", {{"signature", "KS3X"}, {"fix_signature_during_halt", true}}}});
  EXPECT_EQ(run.Halts(), std::vector<uint64_t>{0x00090672});
  EXPECT_EQ(run.Of("smm_communicate").size(), 1u);
  EXPECT_EQ(run.State().Number("closed"), 1u);
}

TEST(S3Scenario, WithoutADebuggerAHaltEndsTheBoot) {
  struct Case {
    const char *name;
    json s3;
    uint64_t code;
  } const cases[] = {
      {"MMIO window disabled", {{"mmio_config_msr", 0xE0000000}}, 0x00090869},
      {"wrong signature", {{"s3_table", {{"signature", 0}}}}, 0x00090672},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The scrolling display never ends: a short access limit ends the boot soon.
    S3Run run = Boot(c.s3, json::object(), false, [](Platform &platform) { platform.Cpu().accessLimit = 20000; });
    EXPECT_NE(run.outcome.end.reason, dxesim::EndReason::Completed);
    bool shown = false;  // the code on the POST-code port, after 0xDEAD on port 0xE0
    for (const TraceRecord *io : run.Of("io")) {
      shown |= io->Text("dir") == "out" && io->Number("port") == 0x80 && io->Number("width") == 32 &&
               io->Number("value") == c.code;
    }
    EXPECT_TRUE(shown);
    EXPECT_THAT(run.Of("smm_communicate"), IsEmpty());
  }
}

// Start-up failures by fault injection: the main routine still runs and the
// boot completes.
TEST(S3Scenario, StartUpFailuresByFaultInjection) {
  struct Case {
    const char *service;
    const char *status;
    std::vector<uint64_t> halts;
    bool created;  // token 575 holds private data
  } const cases[] = {
      {"AllocatePool", "0x8000000000000009", {0x00090875}, false},
      {"CreateEventEx", "0x8000000000000002", {0x00090915}, true},
      {"CreateEventEx", "0x0000000000000005", {0x00090915}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.status);
    // The library's allocation is the last AllocatePool before its first
    // CreateEvent in a clean boot; its CreateEventEx is the driver's only one.
    S3Run clean = Boot(json::object());
    uint64_t number = 1;
    for (const ServiceCall &call : clean.outcome.calls) {
      if (call.service == "CreateEvent") break;
      if (call.service == c.service) number = call.ordinal;
    }
    ASSERT_NE(number, 0u);
    json scenario = {{"faults", json::array({{{"service", c.service}, {"call", number}, {"status", c.status}}})}};
    S3Run run = Boot(json::object(), scenario, /*releaseHalts=*/true);
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
    EXPECT_EQ(run.Halts(), c.halts);
    EXPECT_EQ(run.State().Number("private_data") != 0, c.created);
  }
}

TEST(S3Scenario, WithDebugPrintEnabledTheMessagesReachTheUartInTheReadableLog) {
  S3Run run = Boot({{"s3_table", kGoodTable}}, {{"settings", {{"DebugPrintEnable", 1}}}});
  // The UART back end and the raw UART both write to the UART at 0x3F8: each
  // line twice, first the 16550 back end's (a status wait before every
  // byte), then the raw back end's (bursts).
  std::vector<std::string> lines;
  for (const TraceRecord *line : run.Of("uart_line")) {
    EXPECT_EQ(line->Number("uart"), 0x3F8u);
    lines.push_back(line->Text("backend") + ": " + line->Text("text"));
  }
  EXPECT_THAT(lines, ElementsAre("16550: KivS3LibPrivateData allocation", "raw: KivS3LibPrivateData allocation",
                                 "16550: KivS3SaveCloseTableCallBack", "raw: KivS3SaveCloseTableCallBack"));
  std::ostringstream log;
  RenderLog(run.trace, log, /*colour=*/false);
  EXPECT_THAT(log.str(), HasSubstr("UART 0x3f8 (16550 back end): \"KivS3LibPrivateData allocation\"\n"));
  EXPECT_THAT(log.str(), HasSubstr("UART 0x3f8 (raw UART back end): \"KivS3SaveCloseTableCallBack\"\n"));
}

// A main routine that fails makes the entry point close the library's events
// that are still open, inside the entry point, and the close never runs; a
// warning or success leaves them armed.
EFI_STATUS gMainStatus;
EFI_STATUS SubstituteMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return gMainStatus; }
// Every function of the PE image uses the Microsoft convention, its main routine too.
EFI_STATUS EFIAPI SubstituteMainForPe(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return gMainStatus; }

TEST(S3Scenario, TearDownAfterTheMainRoutineClosesTheEventsStillOpen) {
  struct Case {
    const char *name;
    EFI_STATUS status;
    json s3;
    const char *fault;  // a start-up call that fails, or null
    size_t closedInEntry;
    bool closeRuns;
  } const cases[] = {
      {"error, both events open", EFI_INVALID_PARAMETER, json::object(), nullptr, 2, false},
      // The lock callback closes its own event in the constructor; the
      // tear-down closes only the other one.
      {"error, lock event closed by Ready To Lock", EFI_INVALID_PARAMETER, {{"ready_to_lock", "before_entry"}},
       nullptr, 2, false},
      {"error, no close event", EFI_OUT_OF_RESOURCES, json::object(), "CreateEventEx", 1, false},
      {"error, no private data", EFI_INVALID_PARAMETER, json::object(), "AllocatePool", 0, false},
      {"warning", EFI_WARN_WRITE_FAILURE, json::object(), nullptr, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = json::object();
    if (c.fault != nullptr) {
      // The library's AllocatePool is the last before its first CreateEvent;
      // its CreateEventEx is the driver's only one.
      S3Run clean = Boot(json::object());
      uint64_t number = 0;
      for (const ServiceCall &call : clean.outcome.calls) {
        if (call.service == "CreateEvent") break;
        if (call.service == c.fault) number = call.ordinal;
      }
      if (std::string(c.fault) == "CreateEventEx") number = 1;
      ASSERT_NE(number, 0u);
      scenario["faults"] = json::array({{{"service", c.fault}, {"call", number}, {"status", "0x8000000000000009"}}});
    }
    gMainStatus = c.status;
    S3Run run = Boot(c.s3, scenario, /*releaseHalts=*/true, [](Platform &platform) {
      void *main = platform.Image()->Kind() == ImageKind::Pe ? reinterpret_cast<void *>(SubstituteMainForPe)
                                                              : reinterpret_cast<void *>(SubstituteMain);
      *platform.Image()->Get<void *>("mDriverMainRoutine") = main;
    });
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
    ASSERT_TRUE(run.outcome.entryStatus.has_value());
    EXPECT_EQ(*run.outcome.entryStatus, c.status);
    size_t closedInEntry = 0;
    bool inEntry = false;
    bool closeRan = false;
    for (const TraceRecord &r : run.trace.Records()) {
      if (r.Is("entry")) inEntry = r.Text("event") == "call";
      if (r.Is("service") && r.Text("service") == "CloseEvent") {
        closedInEntry += inEntry;
        EXPECT_EQ(r.Number("status", 1), 0u) << "event " << r.Number("event");  // never one closed twice
      }
      closeRan |= r.Is("event_notify") && r.Text("notify") == "KivS3SaveCloseTableCallBack";
    }
    EXPECT_EQ(closedInEntry, c.closedInEntry);
    EXPECT_EQ(closeRan, c.closeRuns);
    // Every close succeeds: neither of the destructor's halts.
    for (uint64_t code : run.Halts()) {
      EXPECT_TRUE(code != 0x00090941 && code != 0x00090946) << std::hex << code;
    }
  }
}

}  // namespace
}  // namespace dxesim
