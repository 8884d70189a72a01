// The debug-output devices of one boot behind one front: the marker port
// capture, the UART of the "uart" section, the raw UART at 0x3F8 (the same
// device when the UART sits there), and the hardware debugger's print side.
// The machine offers every port, memory and signal access here first; what
// these devices do not claim is the machine's.
#pragma once

#include <memory>

#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/machine/devices/MarkerPort.h"
#include "sim/machine/devices/Uart16550.h"

namespace dxesim {

class DebugDevices {
 public:
  static constexpr uint64_t kRawUartBase = 0x3F8;

  // markerPort: the image's DebugMarkerPort setting (its low 16 bits are used).
  DebugDevices(uint64_t markerPort, const UartDesc &uart, DebuggerDesc debugger, DeviceTrace trace);

  std::optional<uint32_t> OnIoRead(uint16_t port, uint32_t width);
  bool OnIoWrite(uint16_t port, uint32_t width, uint32_t value);
  std::optional<uint32_t> OnMmioRead(uint64_t address, uint32_t width);
  bool OnMmioWrite(uint64_t address, uint32_t width, uint32_t value);
  bool OnPrintSignal(uint32_t address, uint32_t length, const DebuggerRegisters &registers,
                     const HardwareDebugger::Resolver &resolve);

  // At the end of a boot: open marker frames and UART lines go to the trace.
  void Flush();

  MarkerPortCapture &Marker() { return marker_; }
  Uart16550 &Uart() { return uart_; }
  // The UART that serves 0x3F8: the configured one when it sits there.
  Uart16550 &RawUart() { return rawUart_ ? *rawUart_ : uart_; }
  HardwareDebugger &Debugger() { return debugger_; }

 private:
  MarkerPortCapture marker_;
  Uart16550 uart_;
  std::unique_ptr<Uart16550> rawUart_;
  HardwareDebugger debugger_;
};

}  // namespace dxesim
