/*
 * Turns the scenario's settings section into a list of values and copies them into variables of
 * the loaded image. The section is parsed while the installer is being made, so a bad value
 * surfaces there; the installer then carries the finished list into a module whose BeforeEntry
 * does the writing if the platform has an image.
 */
#include "sim/modules/ModuleSettings.h"

#include <cstring>
#include <memory>

#include "sim/platform/ImageSymbols.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

namespace {

struct SettingRow {
  const char *name;
  unsigned bytes;
};

constexpr SettingRow kSettings[] = {
    {"DebugMarkerPort", 8}, {"DebugFilterMask", 8}, {"DebuggerOutputEnable", 1}, {"DebugPrintEnable", 1},
    {"DebugSerialBase", 8},
};

class ModuleSettings : public Module {
 public:
  explicit ModuleSettings(std::vector<ModuleSetting> values) : values_(std::move(values)) {}
  const char *Name() const override { return "settings"; }
  void BeforeEntry(Platform &platform) override {
    if (platform.Image() != nullptr) ApplyModuleSettings(*platform.Image(), values_);
  }

 private:
  std::vector<ModuleSetting> values_;
};

}  // namespace

std::vector<ModuleSetting> ReadModuleSettings(const nlohmann::json *section, const std::string &path) {
  std::vector<ModuleSetting> values;
  if (section == nullptr) return values;
  SectionReader reader(*section, path);
  for (const SettingRow &row : kSettings) {
    // Largest value that fits the row: one byte gives (1 << 8) - 1 = 255. Eight bytes are handled
    // apart because shifting a 64-bit value by 64 is undefined.
    const uint64_t max = row.bytes == 8 ? UINT64_MAX : (1ull << (8 * row.bytes)) - 1;
    // The entry borrows the name pointer from the static table, so the list can be copied into the
    // installer and the module freely.
    if (auto value = reader.OptionalNumber(row.name, max)) values.push_back({row.name, row.bytes, *value});
  }
  reader.Finish();
  return values;
}

void ApplyModuleSettings(const ImageSymbols &image, const std::vector<ModuleSetting> &settings) {
  for (const ModuleSetting &setting : settings) {
    // Little-endian host: the low bytes of the value are the setting.
    std::memcpy(image.Symbol(setting.name), &setting.value, setting.bytes);
  }
}

Installer ParseModuleSettings(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  std::vector<ModuleSetting> values = ReadModuleSettings(section, path);
  return [values](Platform &platform) { platform.AddModule(std::make_unique<ModuleSettings>(values)); };
}

}  // namespace dxesim
