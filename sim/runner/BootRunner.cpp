#include "sim/runner/BootRunner.h"

#include <csetjmp>
#include <memory>

#include "sim/image/DebuggerHooks.h"
#include "sim/image/DriverImage.h"
#include "sim/image/FaultGuard.h"
#include "sim/image/PeDriver.h"
#include "sim/image/Traps.h"
#include "sim/trace/KeptNames.h"
#include "sim/trace/Text.h"

namespace dxesim {

int ExitStatusFor(const BootEnd &end) {
  switch (end.reason) {
    case EndReason::Completed: return kExitCompleted;
    case EndReason::Reset: return kExitReset;
    case EndReason::Halt: return kExitHalt;
    case EndReason::Hang: return kExitHang;
    case EndReason::Exception: return kExitException;
  }
  return kExitModelFailure;
}

BootRunner::BootRunner(VariableStore &store, const Scenario &scenario, Trace &trace)
    : store_(store), scenario_(scenario), trace_(trace) {}

namespace {

// The debugger's queries (DebugQuery.cpp) are called by gdb only; this
// reference keeps their object in every program that runs boots.
[[gnu::used]] const char *(*const kDebuggerQuery)(int, uint32_t) = &DxesimDebugQuery;

// The phases of a boot up to its natural end. A reset, halt or hang jumps out
// of here (and out of the driver) back into RunBoot.
void RunPhases(Platform &platform, DriverImage &image, std::optional<EFI_STATUS> *entryStatus) {
  const auto &modules = platform.Modules();
  for (size_t i = 0; i < modules.size(); i++) modules[i]->BeforeEntry(platform);
  platform.Log().Add("entry").Name("event", "call");
  const EFI_STATUS status = image.Entry(platform.Fw().ImageHandle(), platform.Fw().SystemTable());
  *entryStatus = status;
  platform.Log().Add("entry").Name("event", "return").Hex("status", status);
  for (size_t i = 0; i < modules.size(); i++) modules[i]->AfterEntry(platform);
  for (size_t i = 0; i < modules.size(); i++) modules[i]->EndOfBoot(platform);
  platform.RecordEnd({EndReason::Completed, "", std::nullopt, "", std::nullopt});
}

BootEnd CrashEnd(const FaultReport &report, const DriverImage &image) {
  DriverCrash crash;
  crash.signal = report.SignalName();
  if (report.InImage()) {
    crash.imageOffset = report.pc - report.imageBase;
    crash.function = image.SymbolAt(report.pc);
  }
  crash.instruction = report.BytesHex();
  if (report.signal == SIGSEGV || report.signal == SIGBUS) crash.address = report.address;
  return {EndReason::Exception, "", std::nullopt, report.What(), crash};
}

// The watchdog found the driver still running when the budget was spent.
BootEnd WatchdogEnd(const FaultReport &report, const DriverImage &image, uint64_t budgetMs) {
  DriverCrash where;
  where.imageOffset = report.pc - report.imageBase;
  where.function = image.SymbolAt(report.pc);
  const std::string place = !where.function.empty() ? where.function : "image offset " + HexString(*where.imageOffset);
  return {EndReason::Hang, "", std::nullopt,
          "the watchdog: " + std::to_string(budgetMs) + " ms of processor time used, the driver at " + place, where};
}

}  // namespace

BootOutcome BootRunner::RunBoot() {
  const uint32_t boot = ++boot_;
  trace_.BeginBoot(boot);
  if (image_ != nullptr && imagePath_ == driverPath && image_->Options() == imageOptions) {
    image_->Refresh();
  } else {
    image_.reset();
    image_ = std::make_shared<DriverImage>(driverPath, imageOptions);
    imagePath_ = driverPath;
  }
  DriverImage *image = image_.get();
  if (platform_ == nullptr) {
    platform_ = std::make_unique<BootPlatform>(boot, store_, trace_);
  } else {
    platform_->Renew(boot);
  }
  BootPlatform *platform = platform_.get();
  platform->SetImage(image);
  FaultGuard guard;
  for (const DriverImage::CodeRange &code : image->Code()) guard.Watch({code.begin, code.end, code.base});
  platform->SetGuard(&guard);
  Platform::SetCurrent(platform);
  image->BindCpu(platform->Cpu().CpuOps());
  RecordBuilder start = trace_.Add("boot_start");
  // The path is copied once per run, not per boot.
  if (const char *path = KeptName(image->Path())) {
    start.Name("image", path);
  } else {
    start.Str("image", image->Path());
  }
  start.Name("format", image->Kind() == ImageKind::Pe ? "pe32+" : "host");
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
    // only; the model's own code before and after runs as usual. The trap
    // handler claims them first; every other fault of the image's code ends
    // the boot.
    std::unique_ptr<TrapSession> traps = image->ArmTraps(platform->Cpu());
    guard.SetBudget(platform->Cpu().watchdogMs);
    // A reset, halt or hang (EndBoot) and a fault of the driver's code (the
    // guard) both come back here; neither returns into the driver.
    sigjmp_buf jump;
    platform->endJump = &jump;
    const int landed = sigsetjmp(jump, 0);
    if (landed == 0) {
      guard.Arm(&jump);
      RunPhases(*platform, *image, &entryStatus_);
    }
    guard.Disarm();
    platform->endJump = nullptr;
    if (landed == FaultGuard::kFaultJump || landed == FaultGuard::kWatchdogJump) {
      ForgetAbandonedFrames(guard.Report());
      platform->RecordEnd(landed == FaultGuard::kFaultJump ? CrashEnd(guard.Report(), *image)
                                                           : WatchdogEnd(guard.Report(), *image, guard.BudgetMs()));
    }
  }
  platform->SetGuard(nullptr);
  for (const auto &module : platform->Modules()) module->AfterBoot(*platform);
  platform->WriteEndRecord();

  BootOutcome outcome;
  outcome.boot = boot;
  outcome.end = *platform->End();
  outcome.entryStatus = entryStatus_;
  outcome.calls = platform->Fw().Calls();
  outcome.pool = platform->Fw().Pool();
  // The parties go with the boot (they may hold pool or protocol pointers);
  // the platform stays for the next one.
  platform->Close();
  // What was not non-volatile is gone with the boot.
  store_.DropVolatile();
  if (afterBoot) afterBoot(outcome);
  return outcome;
}

void BootRunner::UseImage(std::shared_ptr<DriverImage> image) {
  image_ = std::move(image);
  imagePath_ = driverPath;
  imageOptions = image_->Options();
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
    if (outcomes.back().end.reason != EndReason::Reset) break;
  }
  return outcomes;
}

}  // namespace dxesim
