// Whole boots in the platform model: the shared heap list's start as the trace shows it,
// with the HOB list, the earlier publisher and faults from the scenario.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/modules/HobList.h"
#include "sim/modules/SharedHeapPublisher.h"

namespace dxesim {
namespace {

using json = nlohmann::json;

constexpr const char *kHeapProtocol = "SHARED_HEAP_LIST_PROTOCOL";

// The heap platform parts by scenario key, installed into every boot.
Installer HeapInstallers(const json &keys) {
  static const std::pair<const char *, ScenarioParser> kParsers[] = {
      {"hobs", ParseHobsSection},
      {"hob_list_no_end", ParseHobListNoEnd},
      {"hob_list_in_config_table", ParseHobListInConfigTable},
      {"shared_heap_list", ParseSharedHeapListSection},
  };
  std::vector<Installer> installers;
  for (const auto &[key, parse] : kParsers) {
    installers.push_back(parse(keys.contains(key) ? &keys.at(key) : nullptr, key));
  }
  return [installers](Platform &platform) {
    for (const Installer &install : installers) install(platform);
  };
}

struct PoolCall {
  std::string memory_type;
  uint64_t size;
  bool operator==(const PoolCall &) const = default;
};

struct HeapRun {
  Trace trace;
  BootOutcome outcome;

  // Halt codes of the shared heap list's sites (0x0007....), in order.
  std::vector<uint64_t> Halts() const {
    std::vector<uint64_t> codes;
    for (const TraceRecord *query : trace.OfKind("debugger_query")) {
      if ((query->Number("ecx") >> 16) == 0x0007) codes.push_back(query->Number("ecx"));
    }
    return codes;
  }
  std::vector<const TraceRecord *> Services(const char *service, const char *protocol = nullptr) const {
    std::vector<const TraceRecord *> found;
    for (const TraceRecord *record : trace.OfKind("service")) {
      if (record->Text("service") == service && (protocol == nullptr || record->Text("protocol") == protocol)) {
        found.push_back(record);
      }
    }
    return found;
  }
  // The pool calls of the import: those right after the heap list lookup.
  std::vector<PoolCall> ImportPool() const {
    std::vector<PoolCall> calls;
    const auto services = trace.OfKind("service");
    size_t i = 0;
    while (i < services.size() && !(services[i]->Text("service") == "LocateProtocol" &&
                                    services[i]->Text("protocol") == kHeapProtocol)) {
      i++;
    }
    for (i++; i < services.size() && services[i]->Text("service") == "AllocatePool"; i++) {
      calls.push_back({services[i]->Text("memory_type"), services[i]->Number("size")});
    }
    return calls;
  }
};

// One boot; `heap` holds the heap keys, `scenario` the model's registered
// ones. Unless told otherwise a debugger releases every halt: the model's usual
// platform lacks the resume-script library's PCD database, whose halt would
// otherwise end the boot.
HeapRun Boot(const json &heap, json scenario = json::object(), bool debuggerReleases = true) {
  HeapRun run;
  VariableStore store;
  if (debuggerReleases) scenario["machine"]["debugger_answer"] = 1;
  Scenario parsed = Scenario::FromJson(scenario);
  BootRunner runner(store, parsed, run.trace);
  Installer install = HeapInstallers(heap);
  runner.onPlatform = [&](Platform &platform) { install(platform); };
  run.outcome = runner.RunBoot();
  return run;
}

const json kThreeHeapHobs = json::parse(R"([
  {"type": "other", "hob_type": 1, "length": 56},
  {"type": "heap", "handle": "0xA014", "pool_selector": 8, "data": "CC9910DB"},
  {"type": "heap", "handle": "0x10", "import": 0, "data": "0102"},
  {"type": "other", "hob_type": 2, "length": 48},
  {"type": "heap", "handle": "0x11", "pool_selector": 1, "size": 20}
])");

TEST(HeapScenario, ImportsThenPublishesTheOwnList) {
  HeapRun run = Boot({{"hobs", kThreeHeapHobs}});

  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  EXPECT_EQ(run.ImportPool(), (std::vector<PoolCall>{{"EfiRuntimeServicesData", 36}, {"EfiBootServicesData", 52}}));
  auto installs = run.Services("InstallProtocolInterface", kHeapProtocol);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]->Number("status", 1), 0u);
  EXPECT_EQ(run.Halts(), std::vector<uint64_t>{});
}

// No HOB list in the table, an empty list, a list without its end marker or
// cut short by a malformed HOB: the driver still starts and publishes.
TEST(HeapScenario, ListShapesThatImportLittleOrNothing) {
  struct Case {
    const char *name;
    json heap;
    std::vector<PoolCall> pool;
  } cases[] = {
      {"HOB list left out of the configuration table", {{"hobs", kThreeHeapHobs}, {"hob_list_in_config_table", false}}, {}},
      {"only the end marker", json::object(), {}},
      {"no end marker", {{"hobs", json::parse(R"([{"type":"heap","handle":1,"data":"AA"}])")}, {"hob_list_no_end", true}},
       {{"EfiBootServicesData", 33}}},
      {"HobLength 0 ends the walk",
       {{"hobs", json::parse(R"([{"type":"heap","handle":1,"data":"AA"},{"type":"other","hob_type":3,"length":0},
                                 {"type":"heap","handle":2,"data":"BB"}])")}},
       {{"EfiBootServicesData", 33}}},
      {"a heap HOB too short for its data is passed over",
       {{"hobs", json::parse(R"([{"type":"heap","handle":1,"size":64,"hob_length":48},
                                 {"type":"heap","handle":2,"data":"BB"}])")}},
       {{"EfiBootServicesData", 33}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeapRun run = Boot(c.heap);
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
    EXPECT_EQ(run.ImportPool(), c.pool);
    EXPECT_EQ(run.Services("InstallProtocolInterface", kHeapProtocol).size(), 1u);
    EXPECT_EQ(run.Halts(), std::vector<uint64_t>{});
  }
}

TEST(HeapScenario, PublishedListIsBorrowed) {
  HeapRun run = Boot({{"hobs", kThreeHeapHobs},
                      {"shared_heap_list", json::parse(R"({"published_by_other_module": true,
                         "nodes": [{"handle": "0xA014", "data": "00"}]})")}});

  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  auto locates = run.Services("LocateProtocol", kHeapProtocol);
  ASSERT_GE(locates.size(), 1u);
  EXPECT_EQ(locates[0]->Number("status", 1), 0u);
  EXPECT_TRUE(run.ImportPool().empty());
  EXPECT_TRUE(run.Services("InstallProtocolInterface", kHeapProtocol).empty());
}

// Each halt site by fault injection, released by the debugger: the boot goes
// on, and a failed node leaves only its own HOB out.
TEST(HeapScenario, FaultsReachEachHaltSiteAndTheBootGoesOn) {
  const json twoHobs = json::parse(R"([{"type":"heap","handle":1,"pool_selector":8,"data":"AA"},
                                       {"type":"heap","handle":2,"pool_selector":0,"data":"BBBB"}])");
  struct Case {
    const char *name;
    json faults;
    uint64_t halt;
    std::vector<PoolCall> pool;
  } cases[] = {
      {"install fails", json::parse(R"([{"service":"InstallProtocolInterface","call":1,"status":"0x8000000000000009"}])"),
       0x00070268, {{"EfiRuntimeServicesData", 33}, {"EfiBootServicesData", 34}}},
      {"runtime pool fails", json::parse(R"([{"service":"AllocatePool","call":1,"status":"0x8000000000000009"}])"),
       0x00070177, {{"EfiRuntimeServicesData", 33}, {"EfiBootServicesData", 34}}},
      {"boot-services pool fails", json::parse(R"([{"service":"AllocatePool","call":2,"status":"0x8000000000000009"}])"),
       0x00070180, {{"EfiRuntimeServicesData", 33}, {"EfiBootServicesData", 34}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeapRun run = Boot({{"hobs", twoHobs}}, {{"faults", c.faults}});
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
    EXPECT_EQ(run.Halts(), std::vector<uint64_t>{c.halt});
    EXPECT_EQ(run.ImportPool(), c.pool);
    auto installs = run.Services("InstallProtocolInterface", kHeapProtocol);
    ASSERT_EQ(installs.size(), 1u);
  }
}

// Pool used up by memory type: only the HOB whose selector asks for that type
// is left out, with its own halt code.
TEST(HeapScenario, ExhaustedPoolTypeLeavesOutOnlyItsHobs) {
  const json twoHobs = json::parse(R"([{"type":"heap","handle":1,"pool_selector":8,"data":"AA"},
                                       {"type":"heap","handle":2,"pool_selector":0,"data":"BBBB"}])");
  struct Case {
    const char *exhausted;
    uint64_t halt;
    std::vector<uint64_t> statuses;  // of the import's two AllocatePool calls
  } cases[] = {
      {"EfiRuntimeServicesData", 0x00070177, {0x8000000000000009, 0}},
      {"EfiBootServicesData", 0x00070180, {0, 0x8000000000000009}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exhausted);
    HeapRun run = Boot({{"hobs", twoHobs}}, {{"pool", {{"exhausted", {c.exhausted}}}}});
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
    EXPECT_EQ(run.Halts(), std::vector<uint64_t>{c.halt});
    std::vector<uint64_t> statuses;
    for (const TraceRecord *record : run.Services("AllocatePool")) {
      if (statuses.size() < 2) statuses.push_back(record->Number("status", 1));
    }
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(run.Services("InstallProtocolInterface", kHeapProtocol).size(), 1u);
  }
  EXPECT_THROW(Scenario::FromJson(json::parse(R"({"pool": {"exhausted": ["EfiLoaderData"]}})")), std::exception);
}

// Without a debugger each halt site ends the boot, showing its own code.
TEST(HeapScenario, WithoutADebuggerEachHaltEndsTheBoot) {
  const json twoHobs = json::parse(R"([{"type":"heap","handle":1,"pool_selector":8,"data":"AA"},
                                       {"type":"heap","handle":2,"pool_selector":0,"data":"BBBB"}])");
  struct Case {
    const char *service;
    uint64_t call;
    uint64_t halt;
  } cases[] = {
      {"InstallProtocolInterface", 1, 0x00070268},
      {"AllocatePool", 1, 0x00070177},
      {"AllocatePool", 2, 0x00070180},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.halt);
    const json faults = json::array({{{"service", c.service}, {"call", c.call}, {"status", "0x8000000000000009"}}});
    HeapRun run = Boot({{"hobs", twoHobs}}, {{"faults", faults}}, /*debuggerReleases=*/false);
    EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Halt);
    EXPECT_EQ(run.outcome.end.code, std::optional<uint64_t>(c.halt));
    EXPECT_FALSE(run.outcome.entryStatus.has_value());
  }
}

}  // namespace
}  // namespace dxesim
