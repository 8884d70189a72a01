// Where the machine's devices sit: the platform's own description, the
// scenario's "machine.devices" over these defaults. The driver's module
// settings say where the driver looks for a device; they never move one.
#pragma once

#include <cstdint>

namespace dxesim {

struct DeviceLayout {
  // The debug marker capture's I/O port.
  uint16_t markerPort = 0x80;
  // The 16550 UART that the "uart" section describes: an I/O base up to
  // 0xFFFF, above it a memory-mapped window of kUartWindow bytes.
  uint64_t uart = 0x3F8;
  // The legacy first serial port, a 16550 always ready; the same device as
  // the UART when both sit at one base.
  uint16_t serialPort = 0x3F8;
  // The I/O breakpoint port of the hardware debugger.
  uint16_t debuggerPort = 0x99CC;
  // The POST-code display's two ports: the code, and the halt mark.
  uint16_t postCodePort = 0x80;
  uint16_t haltMarkPort = 0xE0;
  // The power-management index port; its data port is the next one.
  uint16_t pmIndexPort = 0xCD6;
  uint16_t resetControlPort = 0xCF9;

  // A memory-mapped UART's registers 0 to 7, 4 bytes apart.
  static constexpr uint64_t kUartWindow = 0x20;
};

}  // namespace dxesim
