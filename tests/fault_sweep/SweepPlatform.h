// The sweep's platform: the usual platform with every other module the
// driver meets (those the scenario registry does not install yet are added
// beside it), and taps on the service tables that record every mirror write
// and turn one successful call into a warning after its work is done, as a
// real service reports a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/ModuleRegistry.h"
#include "sim/runner/BootPlatform.h"
#include "sim/runner/Scenario.h"

namespace faultsweep {

// Splits the keys into a registry scenario and an installer for the modules
// the registry lacks; run the installer from BootRunner::onPlatform.
struct ComposedPlatform {
  dxesim::Scenario scenario;
  dxesim::Installer extras;
};
ComposedPlatform Compose(const nlohmann::json &keys);

// A successful call that is to come back as a warning: the `call`-th call of
// `service` in boot `boot`. An empty service turns nothing.
struct WarningPoint {
  std::string service;
  uint64_t call = 0;
  uint32_t boot = 0;
  EFI_STATUS status = 0;
};

// Installs the taps into a fresh platform. Every boot starts counting anew.
void TapServices(dxesim::Platform &platform, const WarningPoint &warning);
// The KivSetupSSP data of every successful SetVariable since the last TapServices.
const std::vector<std::vector<uint8_t>> &MirrorWrites();

}  // namespace faultsweep
