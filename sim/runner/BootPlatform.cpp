/*
 * Builds the machine before the firmware, and resets or destroys them only after the parties are
 * released.
 */
#include "sim/runner/BootPlatform.h"

namespace dxesim {

BootPlatform::BootPlatform(uint32_t boot, VariableStore &store, Trace &trace) : Platform(boot, store, trace) {
  machine_ = std::make_unique<Machine>(*this);
  SetMachine(*machine_);
  firmware_ = std::make_unique<Firmware>(*this);
  SetFirmware(*firmware_);
}

// Releasing in ~Platform alone would be too late: machine_ and firmware_ are destroyed before it
// runs.
BootPlatform::~BootPlatform() { ReleaseParties(); }

void BootPlatform::Renew(uint32_t boot) {
  BeginBoot(boot);
  firmware_->Reset();
  machine_->Reset();
}

uint64_t BootPlatform::Tsc() const { return machine_->Tsc(); }

}  // namespace dxesim
