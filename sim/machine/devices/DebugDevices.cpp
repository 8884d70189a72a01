/*
 * Offers an access to the devices in a fixed order and stops at the first that claims it. Port
 * writes try the marker capture, the configured UART and then the separate serial port; port reads
 * skip the marker capture. Memory accesses go to the configured UART alone.
 */
#include "sim/machine/devices/DebugDevices.h"

namespace dxesim {

DebugDevices::DebugDevices(uint16_t markerPort, const UartDesc &uart, uint16_t serialPort, DeviceTrace trace)
    : marker_(markerPort, trace), uart_(uart, trace) {
  // With equal bases serialPort_ stays null, and SerialPort() hands out uart_ instead.
  if (uart.base != serialPort) serialPort_ = std::make_unique<Uart16550>(UartDesc{serialPort}, trace);
}

std::optional<uint32_t> DebugDevices::OnIoRead(uint16_t port, uint32_t width) {
  if (auto value = uart_.OnIoRead(port, width)) {
    return value;
  }
  return serialPort_ ? serialPort_->OnIoRead(port, width) : std::nullopt;
}

bool DebugDevices::OnIoWrite(uint16_t port, uint32_t width, uint32_t value) {
  if (marker_.OnIoWrite(port, width, value)) {
    return true;
  }
  if (uart_.OnIoWrite(port, width, value)) {
    return true;
  }
  return serialPort_ && serialPort_->OnIoWrite(port, width, value);
}

std::optional<uint32_t> DebugDevices::OnMmioRead(uint64_t address, uint32_t width) {
  return uart_.OnMmioRead(address, width);
}

bool DebugDevices::OnMmioWrite(uint64_t address, uint32_t width, uint32_t value) {
  return uart_.OnMmioWrite(address, width, value);
}

void DebugDevices::Flush() {
  marker_.Flush();
  uart_.Flush();
  if (serialPort_) {
    serialPort_->Flush();
  }
}

}  // namespace dxesim
