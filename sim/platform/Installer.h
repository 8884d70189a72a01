// What a scenario key's parser returns: the installer that puts its part of
// the scenario (devices on the bus, modules, machine state, faults) into a
// fresh Platform at the start of every boot. The table of keys is the
// runner's (sim/runner/ModuleRegistry.h); each party declares its own parser.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace dxesim {

class Platform;

using Installer = std::function<void(Platform &)>;
// section: the key's value, or null when the scenario lacks the key.
// path: the key's path for error messages.
using ScenarioParser = Installer (*)(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
