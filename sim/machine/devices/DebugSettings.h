// The five debug module settings as a scenario gives them, and their setting
// in a freshly loaded image before the entry point runs.
//
// Scenario key "settings": {"DebugMarkerPort", "DebugFilterMask",
// "DebuggerOutputEnable", "DebugPrintEnable", "DebugSerialBase"}, each a
// number or "0x..." text; absent keys keep the image's own value.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace dxesim {

class ImageSymbols;

struct DebugSettingsDesc {
  std::optional<uint64_t> DebugMarkerPort;
  std::optional<uint64_t> DebugFilterMask;
  std::optional<uint8_t> DebuggerOutputEnable;
  std::optional<uint8_t> DebugPrintEnable;
  std::optional<uint64_t> DebugSerialBase;
};

// Throws std::invalid_argument naming the bad key.
DebugSettingsDesc DebugSettingsFromJson(const nlohmann::json &scenario);

// Writes the given settings into the image's variables.
void ApplyDebugSettings(const ImageSymbols &image, const DebugSettingsDesc &settings);

}  // namespace dxesim
