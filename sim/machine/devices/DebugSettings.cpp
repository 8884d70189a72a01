/*
 * Reads the optional debug settings from a scenario and later writes them into a loaded image.
 * Parsing fills only the fields whose keys are present, and applying writes only filled fields, so
 * an absent section or key leaves the image's value untouched.
 */
#include "sim/machine/devices/DebugSettings.h"

#include <stdexcept>
#include <string>

#include "sim/machine/devices/DeviceTrace.h"
#include "include/UefiBaseTypes.h"
#include "sim/platform/ImageSymbols.h"

namespace dxesim {

DebugSettingsDesc DebugSettingsFromJson(const nlohmann::json &scenario) {
  DebugSettingsDesc desc;
  if (!scenario.contains("settings")) {
    return desc;
  }
  const nlohmann::json &settings = scenario.at("settings");
  if (!settings.is_object()) {
    throw std::invalid_argument("settings: expected an object, got " + settings.dump());
  }
  // Passes 0xFF as the upper limit so that the cast to uint8_t loses nothing.
  auto byte = [](const nlohmann::json &value, const std::string &name) {
    return static_cast<uint8_t>(NumberFromJson(value, name.c_str(), 0xFF));
  };
  for (const auto &[key, value] : settings.items()) {
    const std::string name = "settings." + key;
    if (key == "DebugMarkerPort") {
      desc.DebugMarkerPort = NumberFromJson(value, name.c_str());
    } else if (key == "DebugFilterMask") {
      desc.DebugFilterMask = NumberFromJson(value, name.c_str());
    } else if (key == "DebuggerOutputEnable") {
      desc.DebuggerOutputEnable = byte(value, name);
    } else if (key == "DebugPrintEnable") {
      desc.DebugPrintEnable = byte(value, name);
    } else if (key == "DebugSerialBase") {
      desc.DebugSerialBase = NumberFromJson(value, name.c_str());
    } else {
      // A misspelled key stops the load here instead of silently leaving the setting at its
      // default.
      throw std::invalid_argument("settings: unknown key \"" + key + "\"");
    }
  }
  return desc;
}

// The type given to Get sets how many bytes are written, so it must match the variable's width in
// the image: a UINT64 store into a one-byte variable would overwrite its neighbours.
void ApplyDebugSettings(const ImageSymbols &image, const DebugSettingsDesc &settings) {
  if (settings.DebugMarkerPort) *image.Get<UINT64>("DebugMarkerPort") = *settings.DebugMarkerPort;
  if (settings.DebugFilterMask) *image.Get<UINT64>("DebugFilterMask") = *settings.DebugFilterMask;
  if (settings.DebuggerOutputEnable) *image.Get<UINT8>("DebuggerOutputEnable") = *settings.DebuggerOutputEnable;
  if (settings.DebugPrintEnable) *image.Get<UINT8>("DebugPrintEnable") = *settings.DebugPrintEnable;
  if (settings.DebugSerialBase) *image.Get<UINT64>("DebugSerialBase") = *settings.DebugSerialBase;
}

}  // namespace dxesim
