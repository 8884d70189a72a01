// Every fault the driver causes ends its boot, never the tool: boots of test
// images whose PmRegisterCallBack faults as the store's "PlantedFault"
// variable chooses (PlantedFault.cpp) end as "exception" (or, for a spin,
// "hang" by the watchdog), naming what happened and where; the trace keeps
// what came before; the store holds what a clean boot would have left; the
// next boot runs as in a fresh run. On the host image and the PE image.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "include/Guids.h"
#include "sim/image/DriverImage.h"
#include "sim/image/FaultGuard.h"
#include "sim/runner/BootRunner.h"
#include "tests/support/DxesimRun.h"
#include "tests/support/ImageComparison.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

// The planted faults' numbers (PlantedFault.cpp).
enum Planted : uint8_t {
  kReadNull, kWriteNull, kUndefined, kDivide, kReadPlanted, kCallNull, kRecursion, kNoFault,
  kBreakpoint, kReturnToStack, kJumpFar, kGetVariableData, kGetVariableName, kGetVariableSize,
  kSetVariableData, kLocateProtocolGuid, kInstallHandle, kCreateEventEvent, kWildNotify, kSpin,
  kCommunicateBuffer, kCommunicateSize,
};

constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr size_t kListedSetupByte = 0xF89;  // a mirrored field's source byte
constexpr size_t kSpecialSetup = 0x18F, kSpecialMirror = 0x23D;
constexpr uint64_t kWatchdogMs = 200;

// Listed field out of step, and no token service: the token callback returns
// without a reset, so PmRegisterCallBack runs after the mirror was written.
// The watchdog's budget short, for the spin.
const std::string kScenario = R"({"token_service": {"present": false}, "machine": {"watchdog_ms": 200}})";
std::vector<std::string> Images() {
  std::vector<std::string> images = {PLANTED_FAULT_IMAGE};
#ifdef PLANTED_FAULT_PE_IMAGE
  images.push_back(PLANTED_FAULT_PE_IMAGE);
#endif
  return images;
}

// Seeded Setup and mirror bytes, the special option in step (no reset), a
// listed field out of step.
VariableStore OutOfStepStore(uint64_t seed) {
  std::mt19937_64 random(seed);
  VariableStore store;
  std::vector<uint8_t> setup(kSetupSize), mirror(kMirrorSize);
  for (auto &byte : setup) byte = uint8_t(random());
  for (auto &byte : mirror) byte = uint8_t(random());
  setup[kSpecialSetup] = mirror[kSpecialMirror];
  setup[kListedSetupByte] = 0x5A;
  store.Put({u"Setup", gSetupVariableGuid, 7, setup});
  store.Put({u"KivSetupSSP", gSetupSspVariableGuid, 7, mirror});
  return store;
}

void Choose(VariableStore &store, uint8_t fault) { store.Put({u"PlantedFault", gSetupVariableGuid, 7, {fault}}); }

// A file mapping with nothing behind it: reading it raises SIGBUS.
struct EmptyMapping {
  EmptyMapping() {
    char name[] = "/tmp/crash-test-XXXXXX";
    fd = mkstemp(name);
    unlink(name);
    page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  }
  ~EmptyMapping() {
    munmap(page, 4096);
    close(fd);
  }
  int fd;
  void *page;
};

// Two boots on one store: the first with `fault` chosen, the second with none.
struct TwoBoots {
  Trace trace;
  VariableStore store;
  VariableStore afterFirst;
  BootOutcome first, second;
};

void BootTwice(TwoBoots &run, const std::string &image, uint8_t fault, uint64_t seed, void *unbacked,
               const std::string &scenarioText = kScenario) {
  run.store = OutOfStepStore(seed);
  Choose(run.store, fault);
  const Scenario scenario = Scenario::FromText(scenarioText);
  BootRunner runner(run.store, scenario, run.trace);
  runner.driverPath = image;
  runner.onPlatform = [unbacked](Platform &p) {
    *p.Image()->Get<uint64_t *volatile>("mPlantedAddress") = static_cast<uint64_t *>(unbacked);
  };
  run.first = runner.RunBoot();
  run.store.Erase(u"PlantedFault", gSetupVariableGuid);
  run.afterFirst = run.store;
  run.second = runner.RunBoot();
}

TEST(CrashContainment, EveryFaultEndsItsBootAndTheNextBootRunsAsInAFreshRun) {
  const uint64_t seed = testsupport::ReplayableSeed("CRASH_TEST_SEED");
  SCOPED_TRACE("CRASH_TEST_SEED=" + std::to_string(seed));
  EmptyMapping unbacked;
  struct Case {
    uint8_t fault;
    EndReason reason;
    const char *signal;    // "" when no signal came (a service refused a pointer)
    const char *service;   // "" when no service was involved
    const char *detail;    // how the detail starts
    const char *function;  // how the place starts; "" for no place in the image
    const char *instruction;  // how the instruction bytes start; nullptr: none recorded
    const std::string *scenario = &kScenario;
  } cases[] = {
      // Faults of the driver's own code.
      {kReadNull, EndReason::Exception, "SIGSEGV", "", "read of address 0x8", "PlantedFault+0x", ""},
      {kWriteNull, EndReason::Exception, "SIGSEGV", "", "write to address 0x10", "PlantedFault+0x", ""},
      {kUndefined, EndReason::Exception, "SIGILL", "", "illegal instruction", "PlantedFault+0x", "0f0b"},
      {kDivide, EndReason::Exception, "SIGFPE", "", "integer divide by zero", "PlantedFault+0x", ""},
      {kReadPlanted, EndReason::Exception, "SIGBUS", "", "bus error at address 0x", "PlantedFault+0x", ""},
      {kRecursion, EndReason::Exception, "SIGSEGV", "", "write to address 0x", "PlantedRecursion+0x", ""},
      {kBreakpoint, EndReason::Exception, "SIGTRAP", "", "breakpoint instruction", "PlantedFault+0x", "cc"},
      // Calls and returns to where no code is; a null call is placed at its return address.
      {kCallNull, EndReason::Exception, "SIGSEGV", "", "jump to address 0x0, where there is no code",
       "PlantedFault+0x", nullptr},
      {kReturnToStack, EndReason::Exception, "SIGSEGV", "", "jump to address 0x", "", nullptr},
      {kJumpFar, EndReason::Exception, "SIGSEGV", "", "jump to address 0xfce9202020, where there is no code", "",
       nullptr},
      // Pointers a service would have followed, placed at the driver's call.
      {kGetVariableData, EndReason::Exception, "", "GetVariable",
       "the driver passed GetVariable a data pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      {kGetVariableName, EndReason::Exception, "", "GetVariable",
       "the driver passed GetVariable a name pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      {kGetVariableSize, EndReason::Exception, "", "GetVariable", "the driver passed GetVariable a size pointer 0x",
       "PlantedFault+0x", nullptr},
      {kSetVariableData, EndReason::Exception, "", "SetVariable",
       "the driver passed SetVariable a data pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      {kLocateProtocolGuid, EndReason::Exception, "", "LocateProtocol",
       "the driver passed LocateProtocol a GUID pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      {kInstallHandle, EndReason::Exception, "", "InstallProtocolInterface",
       "the driver passed InstallProtocolInterface a handle pointer 0x10 that maps no memory (called from "
       "PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      {kCreateEventEvent, EndReason::Exception, "", "CreateEvent",
       "the driver passed CreateEvent an event pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      // Pointers a peer module's protocol member would have followed.
      {kCommunicateBuffer, EndReason::Exception, "", "Communicate",
       "the driver passed Communicate a buffer pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      {kCommunicateSize, EndReason::Exception, "", "Communicate",
       "the driver passed Communicate a size pointer 0x10 that maps no memory (called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      // Code the model calls on the driver's behalf.
      {kWildNotify, EndReason::Exception, "", "CreateEvent",
       "the driver handed CreateEvent a notify function 0xfce9202020 where it has no code; the model called it "
       "(called from PlantedFault+0x",
       "PlantedFault+0x", nullptr},
      // A spin nothing sees.
      {kSpin, EndReason::Hang, "", "", "the watchdog: 200 ms of processor time used, the driver at PlantedFault+0x",
       "PlantedFault+0x", nullptr},
  };
  for (const std::string &image : Images()) {
    SCOPED_TRACE(image);
    // A clean run of each scenario, which the crashed runs are held to.
    std::map<const std::string *, std::unique_ptr<TwoBoots>> references;
    for (const Case &c : cases) {
      std::unique_ptr<TwoBoots> &reference = references[c.scenario];
      if (reference) continue;
      reference = std::make_unique<TwoBoots>();
      BootTwice(*reference, image, kNoFault, seed, unbacked.page, *c.scenario);
      ASSERT_EQ(reference->first.end.reason, EndReason::Completed);
      // The clean boot wrote the mirror: the listed field's byte went over.
      EXPECT_NE(reference->afterFirst, OutOfStepStore(seed));
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(int(c.fault));
      const TwoBoots &reference = *references[c.scenario];
      const std::vector<std::string> cleanFirst = testsupport::NormalisedBoot(reference.trace, 1);
      const std::vector<std::string> cleanSecond = testsupport::NormalisedBoot(reference.trace, 2);
      TwoBoots run;
      BootTwice(run, image, c.fault, seed, unbacked.page, *c.scenario);
      const BootEnd &end = run.first.end;
      ASSERT_EQ(end.reason, c.reason) << end.detail;
      EXPECT_EQ(ExitStatusFor(end), c.reason == EndReason::Hang ? 12 : 13);
      EXPECT_EQ(end.detail.rfind(c.detail, 0), 0u) << end.detail;
      ASSERT_TRUE(end.crash.has_value());
      EXPECT_EQ(end.crash->signal, c.signal);
      EXPECT_EQ(end.crash->service, c.service);
      EXPECT_EQ(end.crash->function.rfind(c.function, 0), 0u) << end.crash->function;
      EXPECT_EQ(end.crash->imageOffset.has_value(), *c.function != '\0');
      if (c.instruction != nullptr) {
        EXPECT_EQ(end.crash->instruction.rfind(c.instruction, 0), 0u) << end.crash->instruction;
      }
      if (c.fault == kGetVariableSize) {
        EXPECT_NE(end.detail.find(" that maps read-only memory (called from PlantedFault+0x"), std::string::npos)
            << end.detail;
      }

      // The trace: the boot as the clean one up to the callback's notify and
      // its choice; the end last.
      const std::vector<std::string> crashed = testsupport::NormalisedBoot(run.trace, 1);
      size_t notify = 0;
      const auto isCallbackNotify = [](const std::string &line) {
        return line.rfind("event_notify ", 0) == 0 && (line.find("notify=__wrap_PmRegisterCallBack") != std::string::npos ||
                                                       line.find("notify=PmRegisterCallBack") != std::string::npos);
      };
      while (notify < cleanFirst.size() && !isCallbackNotify(cleanFirst[notify])) notify++;
      ASSERT_LT(notify, cleanFirst.size());
      ASSERT_GT(crashed.size(), notify + 2);
      // The callback's notify is left open by the crash (no end time).
      for (size_t i = 0; i <= notify + 1; i++) {
        if (i != notify) EXPECT_EQ(crashed[i], cleanFirst[i]) << "record " << i;
      }
      const auto ends = run.trace.OfKind("boot_end");
      ASSERT_EQ(ends.size(), 2u);
      const TraceRecord &record = *ends.front();
      EXPECT_EQ(crashed.back().rfind("boot_end ", 0), 0u) << "the end is the boot's last record";
      EXPECT_EQ(record.Text("reason"), c.reason == EndReason::Hang ? "hang" : "exception");
      EXPECT_EQ(record.Text("signal"), c.signal);
      EXPECT_EQ(record.Text("service"), c.service);
      EXPECT_EQ(record.Text("detail"), end.detail);
      EXPECT_EQ(record.Has("image_offset"), *c.function != '\0');
      if (record.Has("image_offset")) EXPECT_EQ(record.Number("image_offset"), *end.crash->imageOffset);

      // The store as the clean boot left it; the next boot as in the fresh run.
      EXPECT_EQ(run.afterFirst, reference.afterFirst);
      EXPECT_EQ(run.second.end.reason, EndReason::Completed);
      EXPECT_EQ(testsupport::NormalisedBoot(run.trace, 2), cleanSecond);
      EXPECT_EQ(run.store, reference.store);
    }
  }
}

// What an instruction emulator or a coverage counter does with a claim: it
// performs the instruction (here: steps over the UD2) and the driver goes on.
// Each claimer is offered the fault once.
TEST(CrashContainment, ClaimersSeeTheFaultFirstOnceEachAndMayResumeTheDriver) {
  for (const std::string &image : Images()) {
    SCOPED_TRACE(image);
    VariableStore store = OutOfStepStore(1);
    Choose(store, kUndefined);
    const Scenario scenario = Scenario::FromText(kScenario);
    Trace trace;
    BootRunner runner(store, scenario, trace);
    runner.driverPath = image;
    static int declined, claimed;
    declined = claimed = 0;
    const FaultGuard::Claim decline = [](int, siginfo_t *, ucontext_t *, void *) {
      declined++;
      return false;
    };
    const FaultGuard::Claim stepOver = [](int signal, siginfo_t *, ucontext_t *context, void *) {
      const auto *pc = reinterpret_cast<const uint8_t *>(context->uc_mcontext.gregs[REG_RIP]);
      if (signal != SIGILL || pc[0] != 0x0F || pc[1] != 0x0B) return false;
      context->uc_mcontext.gregs[REG_RIP] += 2;
      claimed++;
      return true;
    };
    FaultGuard::AddClaim(decline, nullptr);
    FaultGuard::AddClaim(stepOver, nullptr);
    const BootOutcome outcome = runner.RunBoot();
    FaultGuard::RemoveClaim(stepOver, nullptr);
    FaultGuard::RemoveClaim(decline, nullptr);
    EXPECT_EQ(claimed, 1);
    EXPECT_GE(declined, 1);
    // The callback went on and set the power-management bit; the boot completed.
    EXPECT_EQ(outcome.end.reason, EndReason::Completed);
    bool pmWritten = false;
    for (const TraceRecord *r : trace.OfKind("pm_register")) pmWritten = pmWritten || r->Number("after") == 0x40;
    EXPECT_TRUE(pmWritten);
  }
}

// A fault of the model itself is no driver crash: it is passed on, and the
// process dies of it as it would without the guard.
TEST(CrashContainmentDeathTest, AFaultOutsideTheImageIsPassedOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto modelFault = [] {
    VariableStore store;
    Scenario scenario;
    Trace trace;
    BootRunner runner(store, scenario, trace);
    runner.onPlatform = [](Platform &) {
      volatile uintptr_t nowhere = 0x10;
      *reinterpret_cast<volatile int *>(nowhere) = 1;
    };
    runner.RunBoot();
  };
  // Killed by the signal, or (in the sanitizer build) by the sanitizer's report of it.
  auto diedOfTheFault = [](int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WIFEXITED(status) && WEXITSTATUS(status) != 0;
  };
  EXPECT_EXIT(modelFault(), diedOfTheFault, "");
}

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every route, every boot of a three-boot run: dxesim lives on, reports each
// boot's end, keeps every record and exits with the last boot's status.
TEST(CrashContainment, DxesimRunsEveryBootOfARunThatCrashesInEachByEveryRoute) {
  const ScratchDir scratch("crash-cli");
  const fs::path &dir = scratch.Path();
  std::ofstream(dir / "scenario.json") << kScenario;
  const uint8_t routes[] = {kReadNull,  kUndefined,       kDivide,           kCallNull,       kRecursion,
                            kBreakpoint, kReturnToStack, kJumpFar,          kGetVariableData, kSetVariableData,
                            kLocateProtocolGuid, kInstallHandle, kCreateEventEvent, kWildNotify, kSpin,
                            kCommunicateBuffer, kCommunicateSize};
  for (const std::string &image : Images()) {
    for (uint8_t route : routes) {
      SCOPED_TRACE(image + " route " + std::to_string(route));
      const fs::path store = dir / "store.json", trace = dir / "trace.jsonl", log = dir / "boot.log";
      VariableStore before = OutOfStepStore(route);
      Choose(before, route);
      before.Save(store.string());
      const ToolResult result =
          RunDxesim(DXESIM_BINARY, "boot --boots 3 --driver " + image + " --store " + store.string() + " --scenario " +
                                       (dir / "scenario.json").string() + " --trace " + trace.string() + " --log " +
                                       log.string());
      const bool hang = route == kSpin;
      EXPECT_EQ(result.status, hang ? 12 : 13) << result.output;
      for (int boot = 1; boot <= 3; boot++) {
        const std::string line = "boot " + std::to_string(boot) + (hang ? " ended: hang (the watchdog: 200 ms" : " ended: the driver crashed");
        EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
      }
      EXPECT_NE(result.output.find("3 boots in "), std::string::npos) << result.output;
      EXPECT_NE(result.output.find(hang ? ": 3 hang" : ": 3 exception"), std::string::npos) << result.output;
      EXPECT_NE(ReadFile(log).find("boot 3 ended: "), std::string::npos);

      // Each boot's records are all there, each ending with its end.
      std::ifstream lines(trace);
      std::string text;
      size_t ends = 0, records = 0;
      uint64_t lastBoot = 0;
      while (std::getline(lines, text)) {
        const nlohmann::json record = nlohmann::json::parse(text);
        records++;
        if (record["kind"] == "boot_start") {
          EXPECT_EQ(record["boot"], lastBoot + 1);
          lastBoot = record["boot"];
        }
        if (record["kind"] == "boot_end") {
          ends++;
          EXPECT_EQ(record["reason"], hang ? "hang" : "exception");
          EXPECT_EQ(record["boot"], lastBoot);
        }
      }
      EXPECT_EQ(ends, 3u);
      EXPECT_GT(records, 30u);
      // The store: the mirror written by the first boot, nothing else changed.
      const VariableStore saved = VariableStore::Load(store.string());
      EXPECT_EQ(saved.Find(u"Setup", gSetupVariableGuid)->data, before.Find(u"Setup", gSetupVariableGuid)->data);
      EXPECT_EQ(saved.Find(u"PlantedFault", gSetupVariableGuid)->data, std::vector<uint8_t>{route});
      const std::vector<uint8_t> mirror = saved.Find(u"KivSetupSSP", gSetupSspVariableGuid)->data;
      EXPECT_NE(mirror, before.Find(u"KivSetupSSP", gSetupSspVariableGuid)->data);
    }
  }
}

}  // namespace
}  // namespace dxesim::test

namespace dxesim::test {
namespace {

// A run slower than a boot a second gives its rate as seconds per boot, not
// "0 boots/s": two spinning boots, each ended by a watchdog of 1.2 s.
TEST(CrashContainment, ARunUnderABootASecondSaysSecondsPerBoot) {
  const ScratchDir scratch("crash-slow");
  const fs::path &dir = scratch.Path();
  std::ofstream(dir / "scenario.json")
      << R"({"token_service": {"present": false}, "machine": {"watchdog_ms": 1200}})";
  const std::string image = Images().front();
  const fs::path store = dir / "store.json";
  VariableStore before = OutOfStepStore(kSpin);
  Choose(before, kSpin);
  before.Save(store.string());
  const ToolResult result = RunDxesim(DXESIM_BINARY, "boot --boots 2 --driver " + image + " --store " + store.string() +
                                                         " --scenario " + (dir / "scenario.json").string());
  EXPECT_EQ(result.status, 12) << result.output;
  EXPECT_TRUE(std::regex_search(result.output, std::regex(R"(2 boots in [0-9.]+ s \([0-9]+\.[0-9] s per boot\))")))
      << result.output;
  EXPECT_EQ(result.output.find("boots/s"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace dxesim::test
