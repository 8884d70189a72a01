// The driver's five module settings, set in the loaded image before its entry
// point runs. Scenario: "settings": {"DebugPrintEnable": 1, "DebugFilterMask":
// "0x...", "DebuggerOutputEnable": 0, "DebugMarkerPort": "0x80",
// "DebugSerialBase": "0x3F8"}; absent ones keep the image's own values.
#include <cstring>
#include <optional>
#include <vector>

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

struct SettingValue {
  const char *name;
  unsigned bytes;
  uint64_t value;
};

class ModuleSettings : public Module {
 public:
  explicit ModuleSettings(std::vector<SettingValue> values) : values_(std::move(values)) {}
  const char *Name() const override { return "settings"; }
  void BeforeEntry(Platform &platform) override {
    if (platform.Image() == nullptr) return;
    for (const SettingValue &setting : values_) {
      // Little-endian host: the low bytes of the value are the setting.
      std::memcpy(platform.Image()->Symbol(setting.name), &setting.value, setting.bytes);
    }
  }

 private:
  std::vector<SettingValue> values_;
};

}  // namespace

Installer ParseModuleSettings(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  SectionReader reader(*section, path);
  std::vector<SettingValue> values;
  for (const SettingRow &row : kSettings) {
    const uint64_t max = row.bytes == 8 ? UINT64_MAX : (1ull << (8 * row.bytes)) - 1;
    if (auto value = reader.OptionalNumber(row.name, max)) values.push_back({row.name, row.bytes, *value});
  }
  reader.Finish();
  return [values](Platform &platform) { platform.AddModule(std::make_unique<ModuleSettings>(values)); };
}

}  // namespace dxesim
