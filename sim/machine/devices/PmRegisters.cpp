// Scenario: "pm_registers": {"0xBB": "0x00", ...} presets registers (all 0
// otherwise).
#include "sim/machine/devices/PmRegisters.h"

#include "sim/machine/Machine.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

// The device is mapped at two ports, so a port other than the index port is the data port. Access
// takes two steps: writing 0xBB to the index port selects the register that later data reads and
// writes reach, until another index is written. The 8-bit index cannot leave the 256 entries.
bool PmRegisters::IoRead(uint16_t port, unsigned width, uint32_t &value) {
  if (width != 8) return false;
  value = port == indexPort_ ? index_ : registers_[index_];
  return true;
}

void PmRegisters::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  if (width != 8) return;
  if (port == indexPort_) {
    index_ = uint8_t(value);
  } else {
    registers_[index_] = uint8_t(value);
  }
}

// Compares the final values with the presets, so a register that was changed and then set back
// leaves no record.
void PmRegisters::AfterBoot(Platform &platform) {
  for (unsigned i = 0; i < registers_.size(); i++) {
    if (registers_[i] != preset_[i]) {
      platform.Log().Add("pm_register").Hex("index", i).Hex("before", preset_[i]).Hex("after", registers_[i]);
    }
  }
}

Installer ParsePmRegisters(const nlohmann::json *section, const std::string &path) {
  std::array<uint8_t, 256> preset{};
  if (section != nullptr) {
    if (!section->is_object()) ThrowExpected(path, "an object of \"0xINDEX\": value", *section);
    for (auto it = section->begin(); it != section->end(); ++it) {
      const std::string key = path + "." + it.key();
      uint64_t index = ReadNumber(nlohmann::json(it.key()), key + " (the register index)", 0xFF);
      preset[index] = uint8_t(ReadNumber(it.value(), key, 0xFF));
    }
  }
  return [preset](Platform &platform) {
    const uint16_t index = platform.Cpu().layout.pmIndexPort;
    // The raw pointer has to be taken for MapIo before the move into AddModule, which leaves
    // `device` null.
    auto device = std::make_unique<PmRegisters>(preset, index);
    platform.Cpu().MapIo(index, index + 1, device.get(), "power-management index/data");
    platform.AddModule(std::move(device));
  };
}

}  // namespace dxesim
