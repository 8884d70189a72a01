// The driver's five module settings, set in the loaded image before its entry
// point runs. Scenario: "settings": {"DebugPrintEnable": 1, "DebugFilterMask":
// "0x...", "DebuggerOutputEnable": 0, "DebugMarkerPort": "0x80",
// "DebugSerialBase": "0x3F8"}; absent ones keep the image's own values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dxesim {

class ImageSymbols;

struct ModuleSetting {
  const char *name;  // the image's symbol
  unsigned bytes;
  uint64_t value;
};

// The settings the section gives (null: none); ScenarioError names the key.
std::vector<ModuleSetting> ReadModuleSettings(const nlohmann::json *section, const std::string &path);
// Writes them into the image's variables.
void ApplyModuleSettings(const ImageSymbols &image, const std::vector<ModuleSetting> &settings);

}  // namespace dxesim
