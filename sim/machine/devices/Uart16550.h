// A 16550 UART as the debug back ends see it: the transmit register and the
// line-status register, at an I/O base (registers 1 port apart) or, above
// 0xFFFF, memory-mapped (registers 4 bytes apart). Line status shows bits 5
// and 6 (transmitter ready) once a scenario-chosen number of status reads has
// passed since the last transmitted byte, or never.
//
// Each line names the back end that wrote it (trace field "backend"), told
// apart as a logic analyser would, by the line-status reads: the 16550 back
// end waits for the transmitter before every byte, the raw UART back end
// writes up to 16 bytes after one wait, so a line with a byte that followed
// the one before it without a status read in between is the raw back end's.
//
// Scenario key "uart": {"ready_after_reads": N, "never_ready": bool}, read by
// the debug-output module (sim/modules/DebugOutput.h); the base is the
// machine's layout ("machine.devices.uart").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/machine/devices/DeviceTrace.h"

namespace dxesim {

struct UartDesc {
  uint64_t base = 0x3F8;
  uint32_t readyAfterReads = 0;
  bool neverReady = false;
};

class Uart16550 {
 public:
  static constexpr uint32_t kTransmitRegister = 0;
  static constexpr uint32_t kLineStatusRegister = 5;
  static constexpr uint8_t kTransmitterReady = 0x60;  // holding register and transmitter empty

  static constexpr const char *k16550BackendName = "16550";
  static constexpr const char *kRawBackendName = "raw";
  // A boot with debug print on sends about 190 bytes in lines of about 30.
  static constexpr size_t kTypicalOutput = 256;
  static constexpr size_t kTypicalLine = 128;

  Uart16550(const UartDesc &desc, DeviceTrace trace);

  bool MemoryMapped() const { return desc_.base > 0xFFFF; }

  // Port and memory accesses; empty / false when the address is not the UART's.
  std::optional<uint32_t> OnIoRead(uint16_t port, uint32_t width);
  bool OnIoWrite(uint16_t port, uint32_t width, uint32_t value);
  std::optional<uint32_t> OnMmioRead(uint64_t address, uint32_t width);
  bool OnMmioWrite(uint64_t address, uint32_t width, uint32_t value);

  // At the end of a boot: a line without its line feed goes out as it is.
  void Flush();

  const std::string &Transmitted() const { return transmitted_; }
  uint64_t StatusReads() const { return statusReads_; }

 private:
  std::optional<uint32_t> Register(uint64_t offset, uint64_t stride) const;
  uint32_t ReadRegister(uint32_t reg);
  void WriteRegister(uint32_t reg, uint32_t value);

  UartDesc desc_;
  DeviceTrace trace_;
  bool statusReadSinceTransmit_ = true;
  bool lineHasBurst_ = false;
  uint32_t readsSinceTransmit_ = 0;
  uint64_t statusReads_ = 0;
  std::string transmitted_;
  std::string line_;
};

}  // namespace dxesim
