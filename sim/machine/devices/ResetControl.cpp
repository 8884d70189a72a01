// The reset control port (the layout's resetControlPort, 0xCF9): a write with bit 2 (reset CPU) set resets the
// platform, cold when bit 3 (full reset) is set too -- 0x06 warm, 0x0E cold.
// Scenario: "reset_control": {"enabled": false} leaves the port unclaimed, so
// such a write does nothing (a platform whose reset port is broken).
#include <string>

#include "include/UefiServices.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {

constexpr uint32_t kResetCpu = 0x04;
constexpr uint32_t kFullReset = 0x08;

class ResetControl : public IoDevice {
 public:
  ResetControl(Platform &platform, uint16_t port) : platform_(platform), detail_("port " + HexString(port)) {}
  bool IoRead(uint16_t, unsigned width, uint32_t &value) override {
    if (width != 8) return false;
    value = latch_;
    return true;
  }
  void IoWrite(uint16_t, unsigned width, uint32_t value) override {
    if (width != 8) return;
    latch_ = value & ~kResetCpu;
    if (value & kResetCpu) {
      platform_.EndBoot(EndReason::Reset, ResetTypeName((value & kFullReset) ? EfiResetCold : EfiResetWarm), std::nullopt, detail_.c_str());
    }
  }

 private:
  Platform &platform_;
  // What the boot_end says ended it, held here across the jump.
  std::string detail_;
  uint32_t latch_ = 0;
};

}  // namespace

Installer ParseResetControl(const nlohmann::json *section, const std::string &path) {
  bool enabled = true;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    enabled = reader.Bool("enabled", true);
    reader.Finish();
  }
  if (!enabled) return {};
  return [](Platform &platform) {
    const uint16_t port = platform.Cpu().layout.resetControlPort;
    auto &device = platform.Adopt(std::make_unique<ResetControl>(platform, port));
    platform.Cpu().MapIo(port, port, &device, "reset control");
  };
}

}  // namespace dxesim
