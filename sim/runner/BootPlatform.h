// The world of one boot, built: the Platform its parties are handed, owning
// the firmware and the machine that it builds for them. The BootRunner makes
// one and renews it for every boot; tests make one to run parties without a
// runner.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/firmware/Firmware.h"
#include "sim/firmware/VariableStore.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace dxesim {

class BootPlatform final : public Platform {
 public:
  BootPlatform(uint32_t boot, VariableStore &store, Trace &trace);
  ~BootPlatform() override;
  // The world as a fresh BootPlatform(boot, ...) has it: the parties gone,
  // the firmware and the machine reset, keeping what they allocated.
  void Renew(uint32_t boot);
  // The boot is over: its parties go (they may hold pool or protocol
  // pointers) and the platform stops being current.
  void Close() { ReleaseParties(); }

 private:
  uint64_t Tsc() const override;

  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Firmware> firmware_;
};

}  // namespace dxesim
