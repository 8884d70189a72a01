// The debug-output devices in a boot: one module that puts the marker port
// capture, the UART of the "uart" section and the legacy serial port on the
// machine where its layout places them ("machine.devices"), and gives the
// machine's hardware debugger (sim/machine/devices/HardwareDebugger.h) its
// print side (the "debugger" section) and the way to find a signal's text.
//
// The devices are built at BeforeEntry. The "debugger" section seeds DR2,
// DR3, DR7, CR4 and MSR 0xC001100A when the scenario is installed (after
// "machine.registers" and "machine.msrs", which it overrides) and hands its
// control block over as a heap-transfer HOB. After the boot, open marker
// frames and UART lines are flushed and the control block, when one was
// handed over, is read back as the debugger would (debugger_block), from the
// shared heap list the platform knows (the first SHARED_HEAP_LIST_PROTOCOL
// installed). Nothing here reads the driver's variables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/machine/Machine.h"
#include "sim/machine/devices/DebugDevices.h"
#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/machine/devices/DeviceTrace.h"
#include "sim/modules/HobList.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"

namespace dxesim {

class Platform;

// The scenario's "uart" and "debugger" sections (null: the defaults):
//   "uart": {"ready_after_reads": N, "never_ready": bool};
//   "debugger": {"dr2", "dr3", "dr7", "cr4", "msr_c001100a": the registers as
//       an earlier phase left them (defaults 0, 0, 0x400, 0, 0);
//       "control_block": {"buffer_size", "buffer_used", "print_enable",
//       "buffered_mode", "filter_mask", "signature", "heap_size", "text"}};
//       with a control block, DR3 is 1 unless given.
// ScenarioError names the key (sim/platform/ScenarioReader.h).
UartDesc ReadUartSection(const nlohmann::json *section, const std::string &path);
DebuggerDesc ReadDebuggerSection(const nlohmann::json *section, const std::string &path);

class DebugOutputModule : public Module, public IoDevice, public MmioDevice {
 public:
  static constexpr const char *kName = "debug_output";

  const char *Name() const override { return kName; }

  // The UART's line status (its base is the layout's).
  void SetUart(const UartDesc &uart) { uart_ = uart; }

  void BeforeEntry(Platform &platform) override;
  void AfterBoot(Platform &platform) override;

  bool IoRead(uint16_t port, unsigned width, uint32_t &value) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  // Null before BeforeEntry.
  DebugDevices *Devices() { return devices_.get(); }

 private:
  UartDesc uart_;
  std::unique_ptr<DebugDevices> devices_;
};

// The heap-transfer HOB that carries the debugger's control block.
HeapHobDesc ControlBlockHob(const ControlBlockDesc &desc);

// The platform's debug-output module, added on first use.
DebugOutputModule &DebugOutputOf(Platform &platform);

// Scenario rows "uart" and "debugger".
Installer ParseUart(const nlohmann::json *section, const std::string &path);
Installer ParseDebugger(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
