/*
 * Signals the ready-to-boot event group a configured number of times, and separately presets one
 * MSR. The signals need a module because they must wait for EndOfBoot; the MSR is set as soon as
 * its installer runs.
 */
#include "sim/modules/ReadyToBoot.h"

#include "sim/firmware/Firmware.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim {

void ReadyToBoot::EndOfBoot(Platform &platform) {
  for (uint64_t signal = 1; signal <= signals_; signal++) {
    // Logged ahead of the signal, so this record precedes anything logged by the handlers it
    // wakes.
    platform.Log().Add("ready_to_boot").Uint("signal", signal);
    platform.Fw().SignalEventGroup(dxesim::kReadyToBootEventGroupGuid);
  }
}

Installer ParseReadyToBoot(const nlohmann::json *section, const std::string &path) {
  uint64_t signals = 1;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    signals = reader.Number("signals", 1, 8);
    reader.Finish();
  }
  return [signals](Platform &platform) { platform.AddModule(std::make_unique<ReadyToBoot>(signals)); };
}

Installer ParseMmioConfigMsr(const nlohmann::json *section, const std::string &path) {
  // The section is the number itself, not an object with keys.
  uint64_t value = section != nullptr ? ReadNumber(*section, path) : kMmioConfigMsrDefault;
  return [value](Platform &platform) {
    platform.Cpu().SetMsr(kMmioConfigMsr, value);
    platform.Cpu().NameMsr(kMmioConfigMsr, "MMIO configuration base");
  };
}

}  // namespace dxesim
