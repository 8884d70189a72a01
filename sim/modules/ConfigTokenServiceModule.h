// The module that publishes the configuration-token service.
#pragma once

#include <memory>

#include "sim/modules/ConfigTokenService.h"
#include "sim/platform/Module.h"

namespace dxesim {

class ConfigTokenServiceModule : public Module {
 public:
  explicit ConfigTokenServiceModule(ConfigTokenServiceConfig config) : config_(std::move(config)) {}
  const char *Name() const override { return "config_token_service"; }
  void BeforeEntry(Platform &platform) override;
  // Null until BeforeEntry, or when the scenario leaves the service out.
  ConfigTokenService *Service() const { return service_.get(); }

 private:
  ConfigTokenServiceConfig config_;
  std::unique_ptr<ConfigTokenService> service_;
};

}  // namespace dxesim
