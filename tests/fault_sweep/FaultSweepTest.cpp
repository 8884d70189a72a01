// The fault sweep: every firmware service call of every standard scenario is
// failed once, in a boot of its own, with and without a debugger that
// releases halts; where the driver tells a warning apart, the call also
// succeeds with a warning; every LocateProtocol also answers success or a
// warning without an interface, which must end as "not found" does. Each run must end as the failure rules say, keep
// the stored mirror whole, push tokens only from a mirror read whole, free
// nothing twice, and a fault-free boot afterwards must bring everything back
// in step. Run in the sanitizer build, any memory or undefined-behaviour
// fault ends the sweep with the sanitizer's report and the fault point.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"
#include "SiteRules.h"
#include "SweepPlatform.h"
#include "sim/trace/Timeline.h"
#include "tests/support/ImageComparison.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace faultsweep {
namespace {

using dxesim::BootOutcome;
using dxesim::TraceRecord;
using dxesim::VariableStore;
using nlohmann::json;

constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr uint16_t kSpecialSetup = 0x18F;  // source of the special option
constexpr uint16_t kListedSetupByte = 0xFB8;
constexpr uint16_t kListedSetupDword = 0xF81;
constexpr uint32_t kMaxRecoveryBoots = 4;
const std::string kHostImage = SETUP_MIRROR_HOST_PATH;

// What the sweep is doing now, for the sanitizer's death report.
std::string gCurrentRun;
void TellCurrentRun() { std::fprintf(stderr, "fault sweep: failed during %s\n", gCurrentRun.c_str()); }

// Two heap buffers in HOBs, one of each pool type, so that both node
// allocations are fault points.
const json kHeapHobs = json::array({
    {{"type", "heap"}, {"handle", "0x1234"}, {"data", "0102030405060708"}, {"pool_selector", 8}},
    {{"type", "heap"}, {"handle", "0x5678"}, {"data", "A1A2A3A4"}},
});
const json kGoodTable = {{"size", 0x400}, {"boundary_offset", 0x100}, {"end_offset", 0x180}};

VariableStore PatternedStore() {
  VariableStore store;
  std::vector<uint8_t> setup(kSetupSize), mirror(kMirrorSize);
  for (size_t i = 0; i < setup.size(); i++) setup[i] = uint8_t(i * 13 + 5);
  for (size_t i = 0; i < mirror.size(); i++) mirror[i] = uint8_t(i * 29 + 11);
  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror});
  return store;
}

std::vector<uint8_t> Bytes(const VariableStore &store, const std::u16string &name, const EFI_GUID &guid) {
  const dxesim::Variable *variable = store.Find(name, guid);
  return variable == nullptr ? std::vector<uint8_t>{} : variable->data;
}
std::vector<uint8_t> Mirror(const VariableStore &store) { return Bytes(store, u"KivSetupSSP", dxesim::kSetupSspVariableGuid); }

void ChangeSetup(VariableStore &store, const std::function<void(std::vector<uint8_t> &)> &change) {
  std::vector<uint8_t> setup = Bytes(store, u"Setup", dxesim::kSetupVariableGuid);
  change(setup);
  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
}

struct StandardScenario {
  const char *name;
  void (*prepare)(VariableStore &inStep);
  json keys;
  std::vector<const char *> ends;  // how the fault-free boots end, in order
};

const std::vector<StandardScenario> &StandardScenarios() {
  static const std::vector<StandardScenario> scenarios = {
      {"in step", [](VariableStore &) {}, {{"hobs", kHeapHobs}}, {"completed"}},
      {"Setup absent", [](VariableStore &s) { s.Erase(u"Setup", dxesim::kSetupVariableGuid); }, {{"hobs", kHeapHobs}},
       {"completed"}},
      {"mirror absent", [](VariableStore &s) { s.Erase(u"KivSetupSSP", dxesim::kSetupSspVariableGuid); },
       {{"hobs", kHeapHobs}}, {"completed"}},
      {"only the special option",
       [](VariableStore &s) { ChangeSetup(s, [](auto &setup) { setup[kSpecialSetup] = 0x02; }); },
       {{"hobs", kHeapHobs}}, {"reset"}},
      {"only the list",
       [](VariableStore &s) { ChangeSetup(s, [](auto &setup) { setup[kListedSetupByte] ^= 0x10; }); },
       {{"hobs", kHeapHobs}}, {"reset"}},
      {"special option and list",
       [](VariableStore &s) {
         ChangeSetup(s, [](auto &setup) {
           setup[kSpecialSetup] = 0x00;
           setup[kListedSetupDword + 3] ^= 0x80;
         });
       },
       {{"hobs", kHeapHobs}}, {"reset"}},
      {"full cycle to a quiet boot",
       [](VariableStore &s) { ChangeSetup(s, [](auto &setup) { setup[kListedSetupByte] ^= 0x01; }); },
       {{"hobs", kHeapHobs}}, {"reset", "completed"}},
      {"resume-script close", [](VariableStore &) {}, {{"hobs", kHeapHobs}, {"s3_table", kGoodTable}},
       {"completed"}},
      {"debug print enabled",
       [](VariableStore &s) { ChangeSetup(s, [](auto &setup) { setup[kListedSetupByte] ^= 0x04; }); },
       {{"hobs", kHeapHobs}, {"s3_table", kGoodTable}, {"settings", {{"DebugPrintEnable", 1}}}}, {"reset"}},
  };
  return scenarios;
}

// One run of boots on its own copy of the store.
struct SweepRun {
  dxesim::Trace trace;
  std::vector<BootOutcome> outcomes;
  std::vector<std::vector<uint8_t>> mirrorBefore;           // per boot
  std::vector<std::vector<std::vector<uint8_t>>> writes;    // per boot
  std::string storeAfter;
};

// Runs boots until `boots` have run, then (when `recover`) fault-free boots
// until one ends otherwise than with a reset.
// `driver` empty: the image DXESIM_DRIVER names, else the built host image.
SweepRun Boot(const VariableStore &start, const json &keys, uint32_t boots, std::vector<dxesim::FaultRule> faults = {},
         WarningPoint warning = {}, bool recover = false, const std::string &driver = "") {
  SweepRun run;
  VariableStore store = start;
  run.trace.SetClock(dxesim::MachineTscClock);  // records carry the TSC, compared too
  ComposedPlatform composed = Compose(keys);
  dxesim::BootRunner runner(store, composed.scenario, run.trace);
  runner.driverPath = driver;
  runner.extraFaults = std::move(faults);
  runner.onPlatform = [&](dxesim::Platform &platform) {
    composed.extras(platform);
    TapServices(platform, warning);
    run.mirrorBefore.push_back(Mirror(store));
  };
  runner.afterBoot = [&](const BootOutcome &) { run.writes.push_back(MirrorWrites()); };
  for (uint32_t b = 0; b < boots; b++) run.outcomes.push_back(runner.RunBoot());
  if (recover) {
    for (uint32_t b = 0; b < kMaxRecoveryBoots; b++) {
      run.outcomes.push_back(runner.RunBoot());
      if (run.outcomes.back().end.reason != dxesim::EndReason::Reset) break;
    }
  }
  run.mirrorBefore.push_back(Mirror(store));  // after the last boot
  run.storeAfter = store.ToJsonText();
  return run;
}

std::vector<const TraceRecord *> RecordsOf(const dxesim::Trace &trace, uint32_t boot, const char *kind) {
  std::vector<const TraceRecord *> found;
  for (const TraceRecord &record : trace.Records()) {
    if (record.boot == boot && record.Is(kind)) found.push_back(&record);
  }
  return found;
}

std::set<uint64_t> HaltCodes(const dxesim::Trace &trace, uint32_t boot) {
  std::set<uint64_t> codes;
  for (const TraceRecord *query : RecordsOf(trace, boot, "debugger_query")) codes.insert(query->Number("ecx"));
  return codes;
}

struct Expected {
  std::string reason;
  std::string detail;  // empty: not checked
  std::optional<uint64_t> code;
};

Expected ExpectedEnd(const SiteRule &rule, bool warning, bool debugger, const dxesim::BootEnd &faultFree) {
  const uint32_t halt = warning ? rule.haltOnWarning : rule.haltOnError;
  if (halt != 0 && !debugger) return {"halt", "", halt};
  switch (warning ? rule.afterWarning : rule.afterError) {
    case After::kAsFaultFree:
      return {std::string(dxesim::EndReasonName(faultFree.reason)), faultFree.detail, faultFree.code};
    case After::kNoReset:
      return {"completed", "", std::nullopt};
    case After::kPortReset:
      return {"reset", "port 0xcf9", std::nullopt};
  }
  return {};
}

// Every check of one faulted boot; each failure is one line.
std::vector<std::string> CheckRun(const SweepRun &run, const SweepRun &reference, uint32_t boot, const SiteRule &rule,
                                  bool warning, bool debugger) {
  std::vector<std::string> failures;
  const BootOutcome &outcome = run.outcomes.at(boot - 1);
  const BootOutcome &faultFree = reference.outcomes.at(boot - 1);

  const Expected expected = ExpectedEnd(rule, warning, debugger, faultFree.end);
  if (dxesim::EndReasonName(outcome.end.reason) != expected.reason || (!expected.detail.empty() && outcome.end.detail != expected.detail) ||
      (expected.code && outcome.end.code != expected.code)) {
    failures.push_back(fmt::format("ended {} ({}, code {:#x}), expected {} ({}, code {:#x})", dxesim::EndReasonName(outcome.end.reason),
                                   outcome.end.detail, outcome.end.code.value_or(0), expected.reason, expected.detail,
                                   expected.code.value_or(0)));
  }
  if (outcome.entryStatus && *outcome.entryStatus != EFI_SUCCESS) {
    failures.push_back(fmt::format("the entry point returned {:#x}", *outcome.entryStatus));
  }

  // The halts that were released: those of the fault-free boot and this site's own.
  if (debugger) {
    std::set<uint64_t> allowed = HaltCodes(reference.trace, boot);
    const uint32_t halt = warning ? rule.haltOnWarning : rule.haltOnError;
    if (halt != 0) allowed.insert(halt);
    for (uint64_t code : HaltCodes(run.trace, boot)) {
      if (allowed.count(code) == 0) failures.push_back(fmt::format("unexpected halt {:#010x}", code));
    }
    if (halt != 0 && HaltCodes(run.trace, boot).count(halt) == 0) {
      failures.push_back(fmt::format("no halt {:#010x}", halt));
    }
  }

  // The stored mirror: as it was, or as one whole write of the fault-free boot left it.
  const std::vector<uint8_t> &after = run.mirrorBefore.at(boot);
  bool known = after == run.mirrorBefore.at(boot - 1);
  for (const auto &written : reference.writes.at(boot - 1)) known = known || after == written;
  if (!known) failures.push_back("the stored mirror is neither the old one nor a whole write of this boot");

  // Tokens only from a mirror that the callback read whole.
  const auto tokens = RecordsOf(run.trace, boot, "token");
  bool setterCalled = false;
  for (const TraceRecord *token : tokens) setterCalled = setterCalled || token->Text("op").rfind("SetToken", 0) == 0;
  if (setterCalled) {
    const TraceRecord *read = nullptr;
    bool returned = false;
    for (const TraceRecord &record : run.trace.Records()) {
      if (record.boot != boot) continue;
      if (&record == tokens.front()) break;
      if (record.Is("entry") && record.Text("event") == "return") returned = true;
      if (returned && record.Is("service") && record.Text("service") == "GetVariable") read = &record;
    }
    if (read == nullptr || read->Has("fault") || read->Number("status") != EFI_SUCCESS ||
        read->Number("size_out") != kMirrorSize) {
      failures.push_back("tokens were pushed from a mirror that was not read whole");
    }
  }

  // Pool: nothing freed twice or wild; the handed-over table freed once.
  if (outcome.pool.badFrees != 0) failures.push_back(fmt::format("{} bad FreePool calls", outcome.pool.badFrees));
  size_t frees = 0;
  for (const dxesim::ServiceCall &call : outcome.calls) frees += call.service == "FreePool";
  const size_t handovers = RecordsOf(run.trace, boot, "smm_communicate").size();
  if (frees != handovers) failures.push_back(fmt::format("{} FreePool calls after {} handovers", frees, handovers));

  // Recovery: fault-free boots bring the mirror in step and end quietly.
  const BootOutcome &last = run.outcomes.back();
  if (run.outcomes.size() > boot) {
    const uint32_t lastBoot = last.boot;
    if (last.end.reason == dxesim::EndReason::Reset) failures.push_back("fault-free boots afterwards never ended without a reset");
    if (!RecordsOf(run.trace, lastBoot, "variable_write").empty() && last.end.reason != dxesim::EndReason::Reset) {
      failures.push_back("the mirror was still out of step after the fault-free boots");
    }
  }
  return failures;
}

bool SameCalls(const std::vector<dxesim::ServiceCall> &a, const std::vector<dxesim::ServiceCall> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].service != b[i].service || a[i].ordinal != b[i].ordinal) return false;
  }
  return true;
}

// Protocols that are signals: installed with or without an interface, which
// nobody reads. Firmware commonly installs DXE SMM Ready To Lock with none.
bool IsSignalProtocolSite(const std::string &pointName) {
  return pointName.find("(LocateProtocol DXE_SMM_READY_TO_LOCK_PROTOCOL)") != std::string::npos;
}

// How a faulted call answers: with an error; with a warning after doing its
// work; or (LocateProtocol) with a status that is no error and no interface,
// which the driver must take as "not found" -- except for a signal protocol,
// found all the same.
struct Reply {
  enum Kind { kError, kWarning, kNoInterface } kind;
  const char *name;
  EFI_STATUS status;
};
constexpr Reply kReplies[] = {
    {Reply::kError, "error", 0},
    {Reply::kWarning, "warning", 0},
    {Reply::kNoInterface, "success without an interface", EFI_SUCCESS},
    {Reply::kNoInterface, "warning without an interface", EFI_WARN_STALE_DATA},
};

// A store whose mirror is in step with Setup: the patterned store after its own cycle.
VariableStore InStepStore() {
  VariableStore inStep = PatternedStore();
  SweepRun settle = Boot(inStep, {}, 0, {}, {}, true);
  EXPECT_EQ(settle.outcomes.back().end.reason, dxesim::EndReason::Completed);
  inStep.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, settle.mirrorBefore.back()});
  return inStep;
}

// One configuration of the sweep: a standard scenario, with or without a
// debugger that releases halts.
struct SweepConfig {
  const StandardScenario *standard;
  std::string name;
  VariableStore start;
  json keys;
  uint32_t boots;
  bool debugger;
};
// One faulted run: the call of `boot` that fails (or succeeds with a warning).
struct FaultPoint {
  std::string name;
  uint32_t boot;
  const SiteRule *rule;  // null: the call site has no rule
  bool warning;          // checked as a warning the driver tells apart; else as an error
  Reply::Kind reply;
  std::vector<dxesim::FaultRule> faults;
  WarningPoint turned;
};

// Every configuration with its fault-free reference run, and every fault
// point of it, in order.
void Sweep(const VariableStore &inStep, const std::function<void(const SweepConfig &, const SweepRun &)> &onConfig,
           const std::function<void(const SweepConfig &, const SweepRun &, const FaultPoint &)> &onPoint) {
  for (const StandardScenario &standard : StandardScenarios()) {
    VariableStore start = inStep;
    standard.prepare(start);
    for (bool debugger : {false, true}) {
      SweepConfig config{&standard, fmt::format("{}{}", standard.name, debugger ? ", halts released" : ""), start,
                         standard.keys, uint32_t(standard.ends.size()), debugger};
      if (debugger) config.keys["machine"]["debugger_answer"] = 1;
      gCurrentRun = config.name + ", fault-free";
      const SweepRun reference = Boot(start, config.keys, config.boots);
      onConfig(config, reference);
      for (uint32_t b = 1; b <= config.boots; b++) {
        for (const dxesim::ServiceCall &call : reference.outcomes[b - 1].calls) {
          const std::string service(call.service);
          const std::string site = SiteOf(reference.trace, b, service, call.ordinal);
          FaultPoint point{fmt::format("{}: boot {}, {} call {} ({})", config.name, b, call.service, call.ordinal, site),
                           b, FindSiteRule(site), false, Reply::kError, {}, {}};
          if (point.rule == nullptr) {
            onPoint(config, reference, point);
            continue;
          }
          for (const Reply &reply : kReplies) {
            if (reply.kind == Reply::kWarning && !point.rule->warningTreatedApart) continue;
            if (reply.kind == Reply::kNoInterface && call.service != "LocateProtocol") continue;
            FaultPoint run = point;
            // A reply without an interface is "not found", whatever its status: checked as the error.
            run.warning = reply.kind == Reply::kWarning;
            run.reply = reply.kind;
            run.name += std::string(", ") + reply.name;
            if (reply.kind == Reply::kWarning) {
              run.turned = {service, call.ordinal, b, EFI_WARN_STALE_DATA};
            } else {
              run.faults.push_back(
                  {service, call.ordinal, reply.kind == Reply::kError ? ErrorFor(service) : reply.status, b});
            }
            gCurrentRun = run.name;
            onPoint(config, reference, run);
          }
        }
      }
    }
  }
}

TEST(FaultSweep, EveryServiceCallOfEveryStandardScenarioFailsAsTheRulesSay) {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(TellCurrentRun);

  const VariableStore inStep = InStepStore();
  {
    SweepRun quiet = Boot(inStep, {}, 1);
    ASSERT_TRUE(RecordsOf(quiet.trace, 1, "variable_write").empty()) << "the settled mirror is not in step";
  }

  // FAULT_SWEEP_VERBOSE=1 prints every run and how its boot ended.
  const bool verbose = std::getenv("FAULT_SWEEP_VERBOSE") != nullptr;
  size_t scenarios = 0, faultPoints = 0, runs = 0;
  std::set<const StandardScenario *> seen;
  std::vector<std::string> failures;
  std::vector<dxesim::ServiceCall> callsAfterError;
  Sweep(
      inStep,
      [&](const SweepConfig &config, const SweepRun &reference) {
        if (seen.insert(config.standard).second) scenarios++;
        for (uint32_t b = 1; b <= config.boots; b++) {
          if (dxesim::EndReasonName(reference.outcomes[b - 1].end.reason) != config.standard->ends[b - 1]) {
            failures.push_back(fmt::format("{}: fault-free boot {} ended {}, expected {}", config.name, b,
                                           dxesim::EndReasonName(reference.outcomes[b - 1].end.reason), config.standard->ends[b - 1]));
          }
        }
      },
      [&](const SweepConfig &config, const SweepRun &reference, const FaultPoint &point) {
        if (point.rule == nullptr) {
          faultPoints++;
          failures.push_back(point.name + ": no rule for this call site");
          return;
        }
        // Each call site counts once, however many runs (error, warning, no interface) it has.
        if (point.reply == Reply::kError) faultPoints++;
        runs++;
        const SweepRun run = Boot(config.start, config.keys, point.boot, point.faults, point.turned, true);
        if (verbose) {
          std::printf("%s -> %s %s\n", point.name.c_str(), std::string(dxesim::EndReasonName(run.outcomes[point.boot - 1].end.reason)).c_str(),
                      run.outcomes[point.boot - 1].end.detail.c_str());
        }
        const std::vector<dxesim::ServiceCall> &calls = run.outcomes[point.boot - 1].calls;
        std::vector<std::string> found;
        if (point.reply == Reply::kNoInterface && IsSignalProtocolSite(point.name)) {
          // A signal protocol's interface is never read: found without one is
          // found, so the lock's event is closed next and the boot ends as it would.
          const uint64_t ordinal = point.faults.front().call;
          size_t next = 0;
          while (next < calls.size() && !(calls[next].service == "LocateProtocol" && calls[next].ordinal == ordinal)) next++;
          if (next + 1 >= calls.size() || calls[next + 1].service != "CloseEvent") {
            found.push_back("the driver did not take the protocol as found: no CloseEvent of its event next");
          }
          if (run.outcomes[point.boot - 1].end.reason != reference.outcomes[point.boot - 1].end.reason) {
            found.push_back("the boot ended otherwise than without the fault");
          }
        } else {
          found = CheckRun(run, reference, point.boot, *point.rule, point.warning, config.debugger);
        }
        // The error reply of a call site comes first: a reply without an interface must go the same way.
        if (point.reply == Reply::kError) callsAfterError = calls;
        if (point.reply == Reply::kNoInterface && !IsSignalProtocolSite(point.name) &&
            !SameCalls(calls, callsAfterError)) {
          found.push_back("the driver went on otherwise than after an error reply");
        }
        for (const std::string &failure : found) failures.push_back(point.name + ": " + failure);
      });
  gCurrentRun = "the summary";
  std::printf("fault sweep: %zu scenarios, %zu fault points, %zu runs, %zu failures\n", scenarios, faultPoints, runs,
              failures.size());
  for (size_t i = 0; i < failures.size() && i < 40; i++) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty());
}

#ifdef SETUP_MIRROR_EFI_PATH
// One model, two images, one trace: every fault-free run and every faulted
// run of the sweep, on the host image and on the shipped image, give the same
// normalised trace record by record and the same store.
TEST(FaultSweep, TheShippedImageGivesTheHostImagesTraceAtEveryFaultPoint) {
  const VariableStore inStep = InStepStore();
  size_t compared = 0;
  std::vector<std::string> failures;
  auto compare = [&](const std::string &name, const SweepRun &host, const SweepRun &efi) {
    compared++;
    testsupport::ImageRun a{host.trace, host.outcomes, host.storeAfter}, b{efi.trace, efi.outcomes, efi.storeAfter};
    const std::string difference = testsupport::FirstDifference(a, b);
    if (!difference.empty()) failures.push_back(name + ": " + difference);
  };
  Sweep(
      inStep,
      [&](const SweepConfig &config, const SweepRun &) {
        compare(config.name + ", fault-free", Boot(config.start, config.keys, config.boots, {}, {}, false, kHostImage),
                Boot(config.start, config.keys, config.boots, {}, {}, false, SETUP_MIRROR_EFI_PATH));
      },
      [&](const SweepConfig &config, const SweepRun &, const FaultPoint &point) {
        if (point.rule == nullptr) return;
        compare(point.name, Boot(config.start, config.keys, point.boot, point.faults, point.turned, true, kHostImage),
                Boot(config.start, config.keys, point.boot, point.faults, point.turned, true, SETUP_MIRROR_EFI_PATH));
      });
  std::printf("fault sweep on both images: %zu runs compared, %zu differ\n", compared, failures.size());
  for (size_t i = 0; i < failures.size() && i < 10; i++) ADD_FAILURE() << failures[i];
  EXPECT_GT(compared, 100u);
  EXPECT_TRUE(failures.empty());
}
#endif

}  // namespace
}  // namespace faultsweep
