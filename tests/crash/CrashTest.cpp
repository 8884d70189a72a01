// A crash of the driver ends its boot, never the tool: boots of a test image
// whose PmRegisterCallBack faults (PlantedFault.cpp) end as "exception" with
// the signal, the place and the instruction; the trace keeps what came
// before; the store keeps what the firmware committed; the next boot runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "include/Guids.h"
#include "sim/runner/BootRunner.h"
#include "sim/image/DriverImage.h"
#include "sim/image/FaultGuard.h"
#include "tests/support/DxesimRun.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNoFault = 7;
constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr size_t kListedSetupByte = 0xF89;  // a mirrored field's source byte

// Listed field out of step, and no token service: the token callback returns
// without a reset, so PmRegisterCallBack runs after the mirror was written.
constexpr const char *kNoTokenService = R"({"token_service": {"present": false}})";

VariableStore OutOfStepStore() {
  VariableStore store;
  std::vector<uint8_t> setup(kSetupSize), mirror(kMirrorSize);
  for (size_t i = 0; i < setup.size(); i++) setup[i] = uint8_t(i * 7 + 3);
  for (size_t i = 0; i < mirror.size(); i++) mirror[i] = uint8_t(i * 11 + 1);
  setup[kListedSetupByte] = 0x5A;
  store.Put({u"Setup", gSetupVariableGuid, 7, setup});
  store.Put({u"KivSetupSSP", gSetupSspVariableGuid, 7, mirror});
  return store;
}

std::vector<const TraceRecord *> OfBoot(const Trace &trace, uint32_t boot) {
  std::vector<const TraceRecord *> records;
  for (const TraceRecord &r : trace.Records()) {
    if (r.boot == boot) records.push_back(&r);
  }
  return records;
}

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

TEST(CrashContainment, EveryKindOfFaultEndsItsBootAsAnExceptionAndTheNextBootRuns) {
  EmptyMapping unbacked;
  struct Case {
    uint32_t fault;
    const char *signal;
    const char *detail;
    const char *function;        // where the fault is reported
    const char *instructionHead; // first bytes of the faulting instruction; "" not checked
    bool hasInstruction;
  } cases[] = {
      {0, "SIGSEGV", "read of address 0x8", "__wrap_PmRegisterCallBack+", "", true},
      {1, "SIGSEGV", "write to address 0x10", "__wrap_PmRegisterCallBack+", "", true},
      {2, "SIGILL", "illegal instruction", "__wrap_PmRegisterCallBack+", "0f0b", true},  // UD2
      {3, "SIGFPE", "integer divide by zero", "__wrap_PmRegisterCallBack+", "", true},
      {4, "SIGBUS", "bus error at address 0x", "__wrap_PmRegisterCallBack+", "", true},
      // Reported at the return address of the call.
      {5, "SIGSEGV", "jump to address 0x0, where there is no code", "__wrap_PmRegisterCallBack+", "", false},
      {6, "SIGSEGV", "write to address 0x", "PlantedRecursion+", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    VariableStore store = OutOfStepStore();
    const std::vector<uint8_t> mirrorBefore = store.Find(u"KivSetupSSP", gSetupSspVariableGuid)->data;
    const Scenario scenario = Scenario::FromText(kNoTokenService);
    Trace trace;
    BootRunner runner(store, scenario, trace);
    runner.driverPath = PLANTED_FAULT_IMAGE;
    uint32_t fault = c.fault;
    runner.onPlatform = [&](Platform &p) {
      *p.Image()->Get<volatile uint32_t>("mPlantedFault") = fault;
      *p.Image()->Get<uint64_t *volatile>("mPlantedAddress") = static_cast<uint64_t *>(unbacked.page);
    };
    const BootOutcome crashed = runner.RunBoot();
    ASSERT_EQ(crashed.end.reason, dxesim::EndReason::Exception);
    ASSERT_TRUE(crashed.end.crash.has_value());
    EXPECT_EQ(crashed.end.crash->signal, c.signal);
    EXPECT_EQ(crashed.end.detail.rfind(c.detail, 0), 0u) << crashed.end.detail;
    EXPECT_EQ(crashed.end.crash->function.rfind(c.function, 0), 0u) << crashed.end.crash->function;
    EXPECT_EQ(!crashed.end.crash->instruction.empty(), c.hasInstruction);
    EXPECT_EQ(crashed.end.crash->instruction.rfind(c.instructionHead, 0), 0u) << crashed.end.crash->instruction;
    EXPECT_FALSE(crashed.entryStatus.has_value() && c.fault == kNoFault);
    EXPECT_EQ(ExitStatusFor(crashed.end), 13);

    // The trace: the mirror write and the callback's notify, then the end, last of the boot.
    const auto records = OfBoot(trace, 1);
    const auto ends = trace.OfKind("boot_end");
    ASSERT_EQ(ends.size(), 1u);
    const TraceRecord &end = *ends.front();
    EXPECT_EQ(end.Text("reason"), "exception");
    EXPECT_EQ(end.Text("signal"), c.signal);
    EXPECT_EQ(end.Number("image_offset"), crashed.end.crash->imageOffset);
    bool wrote = false, notified = false;
    for (const TraceRecord *r : records) {
      wrote = wrote || r->Is("variable_write");
      notified = notified || (r->Is("event_notify") && r->Text("notify").find("PmRegisterCallBack") != std::string::npos);
    }
    EXPECT_TRUE(wrote) << "the mirror write before the fault is in the trace";
    EXPECT_TRUE(notified) << "the callback's notify is in the trace";

    // The store keeps the committed mirror: the next boot, without the fault,
    // finds it in step, writes nothing and completes.
    EXPECT_NE(store.Find(u"KivSetupSSP", gSetupSspVariableGuid)->data, mirrorBefore);
    fault = kNoFault;
    const BootOutcome next = runner.RunBoot();
    EXPECT_EQ(next.end.reason, dxesim::EndReason::Completed);
    for (const TraceRecord *r : OfBoot(trace, 2)) EXPECT_FALSE(r->Is("variable_write"));
  }
}

// What an instruction emulator does with the hook: it performs the
// instruction (here: steps over the UD2) and the driver goes on.
TEST(CrashContainment, AClaimHookSeesTheFaultFirstAndMayResumeTheDriver) {
  VariableStore store = OutOfStepStore();
  const Scenario scenario = Scenario::FromText(kNoTokenService);
  Trace trace;
  BootRunner runner(store, scenario, trace);
  runner.driverPath = PLANTED_FAULT_IMAGE;
  static int claimed;
  claimed = 0;
  runner.onPlatform = [](Platform &p) {
    *p.Image()->Get<volatile uint32_t>("mPlantedFault") = 2;
    ASSERT_NE(p.Guard(), nullptr);
    p.Guard()->SetClaim(
        [](int signal, siginfo_t *, ucontext_t *context, void *) {
          const auto *pc = reinterpret_cast<const uint8_t *>(context->uc_mcontext.gregs[REG_RIP]);
          if (signal != SIGILL || pc[0] != 0x0F || pc[1] != 0x0B) return false;
          context->uc_mcontext.gregs[REG_RIP] += 2;
          claimed++;
          return true;
        },
        nullptr);
  };
  const BootOutcome outcome = runner.RunBoot();
  EXPECT_EQ(claimed, 1);
  // The callback went on and set the power-management bit; the boot completed.
  EXPECT_EQ(outcome.end.reason, dxesim::EndReason::Completed);
  bool pmWritten = false;
  for (const TraceRecord *r : trace.OfKind("pm_register")) pmWritten = pmWritten || r->Number("after") == 0x40;
  EXPECT_TRUE(pmWritten);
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

TEST(CrashContainment, DxesimReportsTheCrashGoesOnWithTheNextBootAndExitsWithItsOwnStatus) {
  const ScratchDir scratch("crash-cli");
  const fs::path &dir = scratch.Path();
  const fs::path store = dir / "store.json", trace = dir / "trace.jsonl", log = dir / "boot.log";
  OutOfStepStore().Save(store.string());
  std::ofstream(dir / "scenario.json") << kNoTokenService;

  const ToolResult result = RunDxesim(DXESIM_BINARY, "boot --boots 2 --driver " + std::string(PLANTED_FAULT_IMAGE) + " --store " +
                                    store.string() + " --scenario " + (dir / "scenario.json").string() +
                                    " --trace " + trace.string() + " --log " + log.string());
  EXPECT_EQ(result.status, 13) << result.output;
  EXPECT_NE(result.output.find("boot 1 ended: the driver crashed with SIGSEGV: read of address 0x8 at image offset 0x"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("boot 2 ended: the driver crashed"), std::string::npos) << "dxesim lives on: "
                                                                                      << result.output;
  EXPECT_NE(result.output.find("2 boots in "), std::string::npos) << result.output;

  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("ended: the driver crashed with SIGSEGV: read of address 0x8 at image offset 0x"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(__wrap_PmRegisterCallBack+0x"), std::string::npos) << text;
  EXPECT_NE(text.find("instruction bytes at the fault: "), std::string::npos) << text;

  // Each boot's records are all there, ending with the exception.
  std::ifstream lines(trace);
  std::string line;
  nlohmann::json last;
  size_t ends = 0;
  bool wrote = false;
  while (std::getline(lines, line)) {
    last = nlohmann::json::parse(line);
    if (last["kind"] == "variable_write") wrote = true;
    if (last["kind"] == "boot_end") {
      ends++;
      EXPECT_EQ(last["reason"], "exception");
      EXPECT_EQ(last["signal"], "SIGSEGV");
      EXPECT_EQ(last["address"], "0x8");
      EXPECT_TRUE(last.contains("image_offset") && last.contains("instruction"));
    }
  }
  EXPECT_EQ(ends, 2u);
  EXPECT_TRUE(wrote);
  // The mirror written before the first crash is in the file.
  const VariableStore saved = VariableStore::Load(store.string());
  EXPECT_NE(saved.Find(u"KivSetupSSP", gSetupSspVariableGuid)->data,
            OutOfStepStore().Find(u"KivSetupSSP", gSetupSspVariableGuid)->data);
}

}  // namespace
}  // namespace dxesim::test
