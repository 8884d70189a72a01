// The platform's Ready To Boot: the event group signalled at the end of the
// boot, once by default. Each signal goes to the trace as kind "ready_to_boot".
// The same file holds the MMIO configuration MSR 0xC0010058 that the platform
// sets up before DXE.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"

namespace dxesim {

class ReadyToBoot : public Module {
 public:
  static constexpr const char *kName = "ready_to_boot";
  explicit ReadyToBoot(uint64_t signals) : signals_(signals) {}
  const char *Name() const override { return kName; }
  void EndOfBoot(Platform &platform) override;

 private:
  uint64_t signals_;
};

// Scenario key "ready_to_boot": {"signals": 0 to 8}. Absent: signalled once.
Installer ParseReadyToBoot(const nlohmann::json *section, const std::string &path);

// The PCI Express MMIO configuration window: base 0xE0000000 with bit 0, the
// enable bit, set.
constexpr uint32_t kMmioConfigMsr = 0xC0010058;
constexpr uint64_t kMmioConfigMsrDefault = 0xE0000001;
// Scenario key "mmio_config_msr": the MSR's value. Absent: the default.
Installer ParseMmioConfigMsr(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
