// The scenario's parts: one row per top-level scenario key (or "section.key"
// for a key inside a shared section such as "machine"). Each row's parser
// checks its part of the scenario strictly (throwing ScenarioError) and
// returns the installer that puts the part into a fresh Platform at the start
// of every boot: devices on the bus, modules, machine state, faults. An absent
// key is parsed with a null section: the usual platform's default.
#pragma once

#include <span>

#include "sim/platform/Installer.h"

namespace dxesim {

// A component that writes the image's variables before a boot: it needs the
// image's symbols (a PE image's map).
inline constexpr bool kWritesImageVariables = true;

struct ScenarioComponent {
  const char *key;
  ScenarioParser parse;
  bool writesImageVariables = false;
};

// In installation order; the order of the rows is the order of the modules'
// hooks within each point of a boot.
std::span<const ScenarioComponent> ScenarioComponents();

}  // namespace dxesim
