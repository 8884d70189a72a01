// The module that installs TRIGGER_PROTOCOL, each time on a new handle with a
// placeholder interface (nobody calls it). Scenario: "trigger_protocol":
// {"install_at": ["after_entry"]} -- the points of the boot at which it is
// installed, in order, repeats allowed: "before_entry", "after_entry",
// "end_of_boot". An empty list: never installed. Default: once after entry.
#include <vector>

#include "sim/firmware/Firmware.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim {

namespace {

enum class At { BeforeEntry, AfterEntry, EndOfBoot };

class TriggerProtocolModule : public Module {
 public:
  explicit TriggerProtocolModule(std::vector<At> points) : points_(std::move(points)) {}
  const char *Name() const override { return "trigger_protocol"; }
  void BeforeEntry(Platform &platform) override { InstallAt(platform, At::BeforeEntry); }
  void AfterEntry(Platform &platform) override { InstallAt(platform, At::AfterEntry); }
  void EndOfBoot(Platform &platform) override { InstallAt(platform, At::EndOfBoot); }

 private:
  void InstallAt(Platform &platform, At point) {
    for (At at : points_) {
      if (at != point) continue;
      EFI_HANDLE handle = nullptr;
      // The notifies run inside and may end the boot.
      platform.Fw().InstallProtocolInterface(&handle, &dxesim::kTriggerProtocolGuid, EFI_NATIVE_INTERFACE, &interface_);
    }
  }

  std::vector<At> points_;
  UINT64 interface_ = 0;
};

}  // namespace

Installer ParseTriggerProtocol(const nlohmann::json *section, const std::string &path) {
  std::vector<At> points = {At::AfterEntry};
  if (section != nullptr) {
    SectionReader reader(*section, path);
    if (const nlohmann::json *list = reader.Get("install_at")) {
      const std::string where = reader.PathOf("install_at");
      if (!list->is_array()) ThrowExpected(where, "a list of \"before_entry\", \"after_entry\", \"end_of_boot\"", *list);
      points.clear();
      for (size_t i = 0; i < list->size(); i++) {
        const std::string item = where + "[" + std::to_string(i) + "]";
        const nlohmann::json &value = (*list)[i];
        const std::string text = value.is_string() ? value.get<std::string>() : "";
        if (text == "before_entry") {
          points.push_back(At::BeforeEntry);
        } else if (text == "after_entry") {
          points.push_back(At::AfterEntry);
        } else if (text == "end_of_boot") {
          points.push_back(At::EndOfBoot);
        } else {
          ThrowExpected(item, "one of \"before_entry\", \"after_entry\", \"end_of_boot\"", value);
        }
      }
    }
    reader.Finish();
  }
  return [points](Platform &platform) { platform.AddModule(std::make_unique<TriggerProtocolModule>(points)); };
}

}  // namespace dxesim
