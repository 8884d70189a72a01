/*
 * Turns the scenario's token settings into a module that, before the driver's entry point, creates
 * the service on the boot's log and variable store and installs its interface as a protocol.
 */
#include "sim/modules/ConfigTokenServiceModule.h"

#include "sim/firmware/Firmware.h"
#include "sim/firmware/VariableStore.h"
#include "sim/platform/Platform.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim {

void ConfigTokenServiceModule::BeforeEntry(Platform &platform) {
  if (!config_.present) {
    return;
  }
  service_ = std::make_unique<ConfigTokenService>(config_, platform.Log(), &platform.Store());
  EFI_HANDLE handle = nullptr;
  platform.Fw().InstallProtocolInterface(&handle, &dxesim::kConfigTokenProtocolGuid, EFI_NATIVE_INTERFACE,
                                         service_->Interface());
}

Installer ParseTokenService(const nlohmann::json *section, const std::string &path) {
  // Parsed here and not in the installer, so a malformed section throws before any platform is
  // touched.
  ConfigTokenServiceConfig config = section == nullptr ? ConfigTokenServiceConfig{}
                                                       : ConfigTokenServiceFromJson(*section, path);
  return [config](Platform &platform) { platform.AddModule(std::make_unique<ConfigTokenServiceModule>(config)); };
}

}  // namespace dxesim
