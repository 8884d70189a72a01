/*
 * Offers each access to the debug-output devices in a fixed order and reports whether one of them
 * claimed it. Port writes try the marker port, then the configured UART, then the raw UART; port
 * reads skip the marker, and memory accesses go to the configured UART alone. An empty optional or
 * false means the access is still unclaimed.
 */
#include "sim/machine/devices/DebugDevices.h"

namespace dxesim {

DebugDevices::DebugDevices(uint64_t markerPort, const UartDesc &uart, DebuggerDesc debugger, DeviceTrace trace)
    : marker_(static_cast<uint16_t>(markerPort), trace),
      // Both back ends write to the UART at 0x3F8; elsewhere each has its own.
      uart_(uart, trace,
            uart.base == kRawUartBase ? Uart16550::Writers::Either : Uart16550::Writers::Uart16550Backend),
      debugger_(std::move(debugger), trace) {
  // The second UART exists only when the configured one sits elsewhere, so 0x3F8 is never served
  // twice; each use of rawUart_ must therefore allow for null.
  if (uart.base != kRawUartBase) {
    rawUart_ = std::make_unique<Uart16550>(UartDesc{}, trace, Uart16550::Writers::RawUartBackend);
  }
}

std::optional<uint32_t> DebugDevices::OnIoRead(uint16_t port, uint32_t width) {
  if (auto value = uart_.OnIoRead(port, width)) {
    return value;
  }
  return rawUart_ ? rawUart_->OnIoRead(port, width) : std::nullopt;
}

bool DebugDevices::OnIoWrite(uint16_t port, uint32_t width, uint32_t value) {
  if (marker_.OnIoWrite(port, width, value)) {
    return true;
  }
  if (uart_.OnIoWrite(port, width, value)) {
    return true;
  }
  return rawUart_ && rawUart_->OnIoWrite(port, width, value);
}

std::optional<uint32_t> DebugDevices::OnMmioRead(uint64_t address, uint32_t width) {
  return uart_.OnMmioRead(address, width);
}

bool DebugDevices::OnMmioWrite(uint64_t address, uint32_t width, uint32_t value) {
  return uart_.OnMmioWrite(address, width, value);
}

bool DebugDevices::OnPrintSignal(uint32_t address, uint32_t length, const DebuggerRegisters &registers,
                                 const HardwareDebugger::Resolver &resolve) {
  return debugger_.OnPrintSignal(address, length, registers, resolve);
}

void DebugDevices::Flush() {
  marker_.Flush();
  uart_.Flush();
  if (rawUart_) {
    rawUart_->Flush();
  }
}

}  // namespace dxesim
