#include "sim/machine/devices/Uart16550.h"

namespace dxesim {

Uart16550::Uart16550(const UartDesc &desc, DeviceTrace trace) : desc_(desc), trace_(trace) {}

std::optional<uint32_t> Uart16550::Register(uint64_t address, uint64_t stride) const {
  if (address < desc_.base) {
    return std::nullopt;
  }
  uint64_t offset = address - desc_.base;
  // With base 0x3F8 and stride 1, port 0x3FD gives register 5; with stride 4, offset 0x14 also
  // gives 5, while 0x15 falls between registers and is not claimed.
  if (offset % stride != 0 || offset / stride > 7) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(offset / stride);
}

uint32_t Uart16550::ReadRegister(uint32_t reg) {
  if (reg != kLineStatusRegister) {
    return 0;
  }
  statusReads_++;
  statusReadSinceTransmit_ = true;
  if (desc_.neverReady) {
    return 0;
  }
  // The first ready_after_reads reads after a byte find the transmitter busy.
  if (readsSinceTransmit_ < desc_.readyAfterReads) {
    readsSinceTransmit_++;
    return 0;
  }
  return kTransmitterReady;
}

void Uart16550::WriteRegister(uint32_t reg, uint32_t value) {
  if (reg != kTransmitRegister) {
    return;
  }
  const char byte = static_cast<char>(value & 0xFF);
  readsSinceTransmit_ = 0;
  if (!statusReadSinceTransmit_) lineHasBurst_ = true;
  statusReadSinceTransmit_ = false;
  // Room for a debug boot's output at its first byte, not byte by byte.
  if (transmitted_.empty()) transmitted_.reserve(kTypicalOutput);
  transmitted_.push_back(byte);
  if (trace_) {
    trace_->Add("uart_tx").Hex("uart", desc_.base).Hex("byte", value & 0xFF);
  }
  if (byte == '\n') {
    Flush();
  } else {
    if (line_.empty()) line_.reserve(kTypicalLine);
    line_.push_back(byte);
  }
}

void Uart16550::Flush() {
  if (line_.empty()) {
    lineHasBurst_ = false;
    return;
  }
  // The readable log shows lines; carriage returns only end them.
  std::string text;
  text.reserve(line_.size());
  for (char c : line_) {
    if (c != '\r') {
      text.push_back(c);
    }
  }
  line_.clear();
  const bool raw = lineHasBurst_;
  lineHasBurst_ = false;
  if (trace_) {
    trace_->Add("uart_line")
        .Hex("uart", desc_.base)
        .Str("backend", raw ? kRawBackendName : k16550BackendName)
        .Str("text", TextFromBytes(std::move(text)));
  }
}

std::optional<uint32_t> Uart16550::OnIoRead(uint16_t port, uint32_t /*width*/) {
  if (MemoryMapped()) {
    return std::nullopt;
  }
  auto reg = Register(port, 1);
  return reg ? std::optional<uint32_t>(ReadRegister(*reg)) : std::nullopt;
}

bool Uart16550::OnIoWrite(uint16_t port, uint32_t /*width*/, uint32_t value) {
  if (MemoryMapped()) {
    return false;
  }
  auto reg = Register(port, 1);
  if (reg) {
    // Writes to the other registers are claimed as well, though WriteRegister ignores them.
    WriteRegister(*reg, value);
  }
  return reg.has_value();
}

std::optional<uint32_t> Uart16550::OnMmioRead(uint64_t address, uint32_t /*width*/) {
  if (!MemoryMapped()) {
    return std::nullopt;
  }
  auto reg = Register(address, 4);
  return reg ? std::optional<uint32_t>(ReadRegister(*reg)) : std::nullopt;
}

bool Uart16550::OnMmioWrite(uint64_t address, uint32_t /*width*/, uint32_t value) {
  if (!MemoryMapped()) {
    return false;
  }
  auto reg = Register(address, 4);
  if (reg) {
    WriteRegister(*reg, value);
  }
  return reg.has_value();
}

}  // namespace dxesim
