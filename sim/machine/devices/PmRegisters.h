// The chipset's power-management register file: 256 byte registers reached
// through an index port and the data port after it (the layout's
// pmIndexPort: 0xCD6 and 0xCD7). After the boot, every
// register whose value changed is summarised in the trace (kind pm_register).
#pragma once

#include <array>
#include <cstdint>

#include "sim/machine/Machine.h"
#include "sim/platform/Module.h"

namespace dxesim {

class PmRegisters : public IoDevice, public Module {
 public:
  // The module name under which a boot's platform holds the device.
  static constexpr const char *kName = "pm_registers";

  PmRegisters(const std::array<uint8_t, 256> &preset, uint16_t indexPort)
      : registers_(preset), preset_(preset), indexPort_(indexPort) {}

  const char *Name() const override { return kName; }
  bool IoRead(uint16_t port, unsigned width, uint32_t &value) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;
  void AfterBoot(Platform &platform) override;

  uint8_t Register(uint8_t index) const { return registers_[index]; }
  void SetRegister(uint8_t index, uint8_t value) { registers_[index] = value; }

 private:
  std::array<uint8_t, 256> registers_;
  std::array<uint8_t, 256> preset_;
  uint16_t indexPort_;
  uint8_t index_ = 0;
};

}  // namespace dxesim
