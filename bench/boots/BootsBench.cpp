// Whole boots in the model, every boot from a freshly loaded image: the
// quiet boot of an in-step store, and a three-boot cycle through every kind
// of boot: the special option changed (immediate reset), then a listed field
// changed by the user before the next boot (token push and reset), then the
// quiet boot. The trace is recorded as dxesim
// records it, and cleared after each boot as dxesim does.
//
// Each benchmark runs on both images side by side: "host" (the shared object
// with the processor seam) and "efi" (the shipped PE32+ image, loaded afresh
// per boot and run natively with trapped privileged instructions; on the
// default UD2 patching path, and on the kernel faulting path as "efi_fault").
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/runner/Scenario.h"
#include "sim/image/Traps.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"
#include "sim/image/FaultGuard.h"
#include "sim/machine/Machine.h"
#include "sim/platform/DriverPointers.h"
#include "sim/runner/BootPlatform.h"

namespace dxesim {
namespace {

constexpr uint32_t kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

VariableStore InStepStore() {
  VariableStore store;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, kAttributes, std::vector<uint8_t>(4026, 0)});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kAttributes, std::vector<uint8_t>(1668, 0)});
  return store;
}

// The special option set to 2 (the mirror stores 3).
VariableStore CycleStore() {
  VariableStore store = InStepStore();
  store.Find(u"Setup", dxesim::kSetupVariableGuid)->data[0x18F] = 0x02;
  return store;
}

enum class Image { Host, Efi, EfiPatch, EfiFault };

// False (and the benchmark skipped) when the PE image was not built.
bool UseImage(benchmark::State &state, Image image, BootRunner &runner) {
  if (image == Image::Host) return true;
  if (!std::filesystem::exists(SETUP_MIRROR_EFI_PATH)) {
    state.SkipWithError("the PE image was not built");
    return false;
  }
  runner.driverPath = SETUP_MIRROR_EFI_PATH;
  // The shipped image's trap paths: gates by default, a signal per trapped
  // instruction on the other two.
  if (image == Image::EfiPatch) runner.imageOptions.trapPath = dxesim::TrapPath::Patch;
  if (image == Image::EfiFault) runner.imageOptions.trapPath = dxesim::TrapPath::Fault;
  return true;
}

// The quiet boot, with every message of the driver sent to all four debug
// back ends (the UART one polls the line status before every character):
// what a debug build costs when every port access traps.
void QuietBootDebugPrint(benchmark::State &state, Image image) {
  VariableStore store = InStepStore();
  const Scenario scenario = Scenario::FromText(R"({"settings": {"DebugPrintEnable": 1}})");
  Trace trace;
  BootRunner runner(store, scenario, trace);
  if (!UseImage(state, image, runner)) return;
  uint64_t ports = 0;
  runner.afterBoot = [&](const BootOutcome &) {
    ports = trace.OfKind("io").size();
    trace.Clear();
  };
  for (auto _ : state) runner.RunBoot();
  state.counters["boots/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["port accesses/boot"] = double(ports);
}
BENCHMARK_CAPTURE(QuietBootDebugPrint, host, Image::Host)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QuietBootDebugPrint, efi, Image::Efi)->Unit(benchmark::kMicrosecond);

void QuietBoot(benchmark::State &state, Image image) {
  VariableStore store = InStepStore();
  Scenario scenario;
  Trace trace;
  BootRunner runner(store, scenario, trace);
  if (!UseImage(state, image, runner)) return;
  runner.afterBoot = [&](const BootOutcome &) { trace.Clear(); };
  for (auto _ : state) {
    BootOutcome outcome = runner.RunBoot();
    if (outcome.end.reason != dxesim::EndReason::Completed) throw std::runtime_error("the quiet boot did not complete");
  }
  state.counters["boots/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(QuietBoot, host, Image::Host)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QuietBoot, efi, Image::Efi)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QuietBoot, efi_patch, Image::EfiPatch)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QuietBoot, efi_fault, Image::EfiFault)->Unit(benchmark::kMicrosecond);

// Only the guard's part of a boot: arm, land nowhere, disarm.
void GuardAroundABoot(benchmark::State &state) {
  for (auto _ : state) {
    FaultGuard guard;
    guard.Watch({0x1000, 0x2000, 0x1000});
    sigjmp_buf landing;
    if (sigsetjmp(landing, 0) == 0) guard.Arm(&landing);
    guard.Disarm();
    benchmark::DoNotOptimize(&landing);
  }
}
BENCHMARK(GuardAroundABoot)->Unit(benchmark::kNanosecond);

// The same with the watchdog's timer on the boot's processor time, as every boot has it.
void GuardAndWatchdogAroundABoot(benchmark::State &state) {
  for (auto _ : state) {
    FaultGuard guard;
    guard.Watch({0x1000, 0x2000, 0x1000});
    guard.SetBudget(Machine::kDefaultWatchdogMs);
    sigjmp_buf landing;
    if (sigsetjmp(landing, 0) == 0) guard.Arm(&landing);
    guard.Disarm();
    benchmark::DoNotOptimize(&landing);
  }
}
BENCHMARK(GuardAndWatchdogAroundABoot)->Unit(benchmark::kNanosecond);

// What a GetVariable of the mirror checks before it follows the driver's
// pointers (the name, the GUID, the size, the 1668 bytes of data), touched
// under the fault guard; and the whole call through the table, checks
// included, for scale.
struct MirrorRead {
  CHAR16 name[12] = u"KivSetupSSP";
  EFI_GUID guid = dxesim::kSetupSspVariableGuid;
  UINTN size = 1668;
  std::vector<uint8_t> data = std::vector<uint8_t>(1668);
};

void GetVariablePointerChecks(benchmark::State &state) {
  FaultGuard::Install();
  MirrorRead read;
  for (auto _ : state) {
    bool fine = ReadableString16(read.name).has_value() &&
                CheckReadable(&read.guid, sizeof read.guid) == PointerProblem::None &&
                CheckWritable(&read.size, sizeof read.size) == PointerProblem::None &&
                CheckWritable(read.data.data(), read.size) == PointerProblem::None;
    benchmark::DoNotOptimize(fine);
  }
}
BENCHMARK(GetVariablePointerChecks)->Unit(benchmark::kNanosecond);

void GetVariableCall(benchmark::State &state) {
  FaultGuard::Install();
  VariableStore store = InStepStore();
  Trace trace;
  BootPlatform platform(1, store, trace);
  Platform::SetCurrent(&platform);
  MirrorRead read;
  EFI_RUNTIME_SERVICES *runtime = platform.Fw().RuntimeServices();
  for (auto _ : state) {
    read.size = read.data.size();
    benchmark::DoNotOptimize(runtime->GetVariable(read.name, &read.guid, nullptr, &read.size, read.data.data()));
    trace.Clear();
  }
  Platform::SetCurrent(nullptr);
}
BENCHMARK(GetVariableCall)->Unit(benchmark::kNanosecond);

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

void ForkedQuietBoot(benchmark::State &state) {
  VariableStore store = InStepStore();
  Scenario scenario;
  for (auto _ : state) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == 0) {
      close(pipeEnds[0]);
      Trace trace;
      BootRunner runner(store, scenario, trace);
      runner.RunBoot();
      std::ostringstream out;
      trace.WriteJsonLines(out);
      out << store.ToJsonText();
      const std::string text = out.str();
      for (size_t done = 0; done < text.size();) {
        ssize_t n = write(pipeEnds[1], text.data() + done, text.size() - done);
        if (n <= 0) _exit(1);
        done += size_t(n);
      }
      _exit(0);
    }
    close(pipeEnds[1]);
    const std::string text = ReadAll(pipeEnds[0]);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the boot's child failed");
    // The parent takes the store back (the trace it would write out as it is).
    store = VariableStore::FromJsonText(text.substr(text.find("{\n")), "child");
  }
  state.counters["boots/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ForkedQuietBoot)->Unit(benchmark::kMicrosecond);

void ThreeBootCycle(benchmark::State &state, Image image) {
  const VariableStore start = CycleStore();
  Scenario scenario;
  for (auto _ : state) {
    VariableStore store = start;
    Trace trace;
    BootRunner runner(store, scenario, trace);
    if (!UseImage(state, image, runner)) return;
    runner.afterBoot = [&](const BootOutcome &outcome) {
      trace.Clear();
      // Entry 1's Setup byte, changed by the user after the first reset.
      if (outcome.boot == 1) store.Find(u"Setup", dxesim::kSetupVariableGuid)->data[0xF89] = 0x01;
    };
    std::vector<BootOutcome> outcomes = runner.RunUntilQuiet(10);
    if (outcomes.size() != 3 || outcomes.back().end.reason != dxesim::EndReason::Completed) {
      throw std::runtime_error("the cycle did not reach a quiet third boot");
    }
  }
  state.counters["boots/s"] = benchmark::Counter(3.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(ThreeBootCycle, host, Image::Host)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ThreeBootCycle, efi, Image::Efi)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dxesim

BENCHMARK_MAIN();
