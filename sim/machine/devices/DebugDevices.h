// The debug-output devices of one boot on the bus behind one front: the
// marker port capture, the UART of the "uart" section, and the legacy first
// serial port (the same device when the UART sits there). The machine offers
// every port and memory access here first; what these devices do not claim
// is the machine's.
#pragma once

#include <memory>

#include "sim/machine/devices/MarkerPort.h"
#include "sim/machine/devices/Uart16550.h"

namespace dxesim {

class DebugDevices {
 public:
  // The marker capture on markerPort, the UART as `uart` describes it (at
  // its base), and a UART that is always ready at serialPort.
  DebugDevices(uint16_t markerPort, const UartDesc &uart, uint16_t serialPort, DeviceTrace trace);

  std::optional<uint32_t> OnIoRead(uint16_t port, uint32_t width);
  bool OnIoWrite(uint16_t port, uint32_t width, uint32_t value);
  std::optional<uint32_t> OnMmioRead(uint64_t address, uint32_t width);
  bool OnMmioWrite(uint64_t address, uint32_t width, uint32_t value);

  // At the end of a boot: open marker frames and UART lines go to the trace.
  void Flush();

  MarkerPortCapture &Marker() { return marker_; }
  Uart16550 &Uart() { return uart_; }
  // The UART at the serial port: the configured one when it sits there.
  Uart16550 &SerialPort() { return serialPort_ ? *serialPort_ : uart_; }

 private:
  MarkerPortCapture marker_;
  Uart16550 uart_;
  std::unique_ptr<Uart16550> serialPort_;
};

}  // namespace dxesim
