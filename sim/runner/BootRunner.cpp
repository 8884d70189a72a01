#include "sim/runner/BootRunner.h"

#include <csetjmp>
#include <memory>

#include "sim/runner/DebuggerHooks.h"
#include "sim/runner/DriverImage.h"
#include "sim/runner/PeDriver.h"
#include "sim/runner/Traps.h"

namespace dxesim {

int ExitStatusFor(const BootEnd &end) {
  if (end.reason == "completed") return kExitCompleted;
  if (end.reason == "reset") return kExitReset;
  if (end.reason == "halt") return kExitHalt;
  if (end.reason == "hang") return kExitHang;
  return kExitModelFailure;
}

BootRunner::BootRunner(VariableStore &store, const Scenario &scenario, Trace &trace)
    : store_(store), scenario_(scenario), trace_(trace) {}

namespace {

// The phases of a boot up to its natural end. A reset, halt or hang jumps out
// of here (and out of the driver) back into RunBoot.
void RunPhases(Platform &platform, DriverImage &image, std::optional<EFI_STATUS> *entryStatus) {
  const auto &modules = platform.Modules();
  for (size_t i = 0; i < modules.size(); i++) modules[i]->BeforeEntry(platform);
  platform.Log().Add("entry").Str("event", "call");
  const EFI_STATUS status = image.Entry(platform.Fw().ImageHandle(), platform.Fw().SystemTable());
  *entryStatus = status;
  platform.Log().Add("entry").Str("event", "return").Hex("status", status);
  for (size_t i = 0; i < modules.size(); i++) modules[i]->AfterEntry(platform);
  for (size_t i = 0; i < modules.size(); i++) modules[i]->EndOfBoot(platform);
  platform.RecordEnd({"completed", "", std::nullopt, ""});
}

}  // namespace

BootOutcome BootRunner::RunBoot() {
  const uint32_t boot = ++boot_;
  trace_.BeginBoot(boot);
  auto image = std::make_unique<DriverImage>(driverPath, imageOptions);
  auto platform = std::make_unique<Platform>(boot, store_, trace_);
  platform->SetImage(image.get());
  Platform::SetCurrent(platform.get());
  image->BindCpu(platform->Cpu().CpuOps());
  RecordBuilder start = trace_.Add("boot_start");
  start.Str("image", image->Path()).Str("format", image->Kind() == ImageKind::Pe ? "pe32+" : "host");
  if (const PeDriver *pe = image->Pe()) {
    start.Hex("base", pe->Mapping().Address()).Bool("relocated", pe->Mapping().Relocated());
    DxesimImageLoaded(image->Path().c_str(), pe->Mapping().Address(), pe->Mapping().Size(), pe->File().file.ImageBase(),
                      boot);
  } else {
    DxesimImageLoaded(image->Path().c_str(), 0, 0, 0, boot);
  }
  scenario_.Install(*platform);
  platform->Fw().AddFaults(extraFaults);
  if (onPlatform) onPlatform(*platform);

  entryStatus_.reset();
  {
    // The PE image's privileged instructions trap for the phases of the boot
    // only; the model's own code before and after runs as usual.
    std::unique_ptr<TrapSession> traps = image->ArmTraps(platform->Cpu());
    std::jmp_buf jump;
    platform->endJump = &jump;
    if (setjmp(jump) == 0) {
      RunPhases(*platform, *image, &entryStatus_);
    }
    platform->endJump = nullptr;
  }
  for (const auto &module : platform->Modules()) module->AfterBoot(*platform);

  BootOutcome outcome;
  outcome.boot = boot;
  outcome.end = *platform->End();
  outcome.entryStatus = entryStatus_;
  outcome.calls = platform->Fw().Calls();
  outcome.pool = platform->Fw().Pool();
  platform.reset();
  image.reset();
  // What was not non-volatile is gone with the boot.
  store_.DropVolatile();
  if (afterBoot) afterBoot(outcome);
  return outcome;
}

std::vector<BootOutcome> BootRunner::Run(uint32_t boots) {
  std::vector<BootOutcome> outcomes;
  for (uint32_t i = 0; i < boots; i++) outcomes.push_back(RunBoot());
  return outcomes;
}

std::vector<BootOutcome> BootRunner::RunUntilQuiet(uint32_t maxBoots) {
  std::vector<BootOutcome> outcomes;
  while (outcomes.size() < maxBoots) {
    outcomes.push_back(RunBoot());
    // Only a reset leads to another boot; a halt or a hang stays where it is.
    if (outcomes.back().end.reason != "reset") break;
  }
  return outcomes;
}

}  // namespace dxesim
