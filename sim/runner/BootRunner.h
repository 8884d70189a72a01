// Runs boots: each from a driver image in the state of a fresh load, with a fresh Platform
// on the same variable store. A boot: boot_start, the scenario installed,
// the modules' BeforeEntry hooks, _ModuleEntryPoint at TPL_APPLICATION, the
// AfterEntry hooks, the EndOfBoot hooks, the end "completed" -- unless a
// reset, halt or hang ends it first, which never returns into the driver. A
// fault of the driver's code ends the boot as "exception" (FaultGuard.h).
// Then the AfterBoot hooks, and last the boot_end record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/Firmware.h"
#include "sim/firmware/VariableStore.h"
#include "sim/runner/BootPlatform.h"
#include "sim/image/DriverImage.h"
#include "sim/runner/Scenario.h"
#include "sim/trace/Trace.h"

namespace dxesim {

struct BootOutcome {
  uint32_t boot = 0;
  BootEnd end;
  std::optional<EFI_STATUS> entryStatus;  // unset when the entry point never returned
  std::vector<ServiceCall> calls;         // the driver's service calls, in order
  PoolStats pool;
};

// Exit statuses of dxesim by how the last boot ended.
int ExitStatusFor(const BootEnd &end);
constexpr int kExitCompleted = 0;
constexpr int kExitReset = 10;
constexpr int kExitHalt = 11;
constexpr int kExitHang = 12;
constexpr int kExitException = 13;    // the driver's code crashed
constexpr int kExitWriteFailed = 14;  // a file could not be written once the run had begun
constexpr int kExitUsage = 2;
constexpr int kExitModelFailure = 1;

class BootRunner {
 public:
  BootRunner(VariableStore &store, const Scenario &scenario, Trace &trace);

  // Empty: the built image (DXESIM_DRIVER overrides). A host shared object
  // or a PE32+ image, told apart by content.
  std::string driverPath;
  ImageOptions imageOptions;
  // Extra faults for this runner's boots (sweeps), beside the scenario's.
  std::vector<FaultRule> extraFaults;
  // Called with each fresh platform after the scenario is installed and
  // before BeforeEntry (tests: add modules, preset state). The image is
  // already loaded (platform.Image()), so a test may also set its variables,
  // e.g. mDriverMainRoutine to a substitute main routine.
  std::function<void(Platform &)> onPlatform;
  // Called after every boot, with the store as the boot left it (volatile
  // variables already dropped): save the store, write the trace.
  std::function<void(const BootOutcome &)> afterBoot;

  // One boot, numbered after the previous one.
  BootOutcome RunBoot();
  // `boots` boots. RunUntilQuiet boots again after every reset, until a boot
  // ends otherwise (completed, halt, hang) or maxBoots boots have run.
  std::vector<BootOutcome> Run(uint32_t boots);
  std::vector<BootOutcome> RunUntilQuiet(uint32_t maxBoots = 10);
  uint32_t BootsRun() const { return boot_; }
  // The next boot is boot 1 again, on the platform and image kept (a fuzz
  // target's next input, on the runner it keeps for the process).
  void StartOver() { boot_ = 0; }
  // The image of the last boot, kept for the next one (null before the first).
  DriverImage *Image() const { return image_.get(); }
  // Boots on `image`, loaded already (and perhaps shared with other runners
  // one after another: a fuzz target's, loaded once per process), refreshed
  // before every boot as the runner's own would be. It stands for the runner's
  // driverPath and imageOptions as they are now.
  void UseImage(std::shared_ptr<DriverImage> image);

 private:
  VariableStore &store_;
  const Scenario &scenario_;
  Trace &trace_;
  uint32_t boot_ = 0;
  std::optional<EFI_STATUS> entryStatus_;
  // The image of the last boot, refreshed for the next one while the path
  // and the options stay the same.
  std::shared_ptr<DriverImage> image_;
  std::string imagePath_;
  // The world of the last boot, renewed for the next one.
  std::unique_ptr<BootPlatform> platform_;
};

}  // namespace dxesim
