// The print side of the optional hardware debugger: whether the processor is
// armed for it, the print signal it receives on port 0x99CC while armed, and
// the control block it shares with the driver as heap buffer 0xA014.
//
// What the scenario's "debugger" section gives (read by the debug-output
// module, sim/modules/DebugOutput.h): the registers as an earlier phase left
// them and the control block handed over as a heap-transfer HOB with handle
// 0xA014.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/devices/DeviceTrace.h"

namespace dxesim {

struct ControlBlockDesc {
  uint16_t bufferSize = 256;
  uint16_t bufferUsed = 0;
  uint8_t printEnable = 1;
  uint8_t bufferedMode = 0;
  uint64_t filterMask = 0x100401008A300408ull;
  uint32_t signature = 0xDB1099CC;
  // Size of the heap buffer; by default exactly the header and the text area.
  std::optional<uint32_t> heapSize;
  // Text already in the area (its first bytes).
  std::string text;
};

struct DebuggerDesc {
  uint64_t dr2 = 0;
  uint64_t dr3 = 0;
  uint64_t dr7 = 0x400;
  uint64_t cr4 = 0;
  uint64_t msrC001100a = 0;
  std::optional<ControlBlockDesc> controlBlock;
};

// The registers that decide whether the debugger receives the print signal.
struct DebuggerRegisters {
  uint64_t msrC001100a = 0;
  uint64_t dr2 = 0;
  uint64_t dr7 = 0;
  uint64_t cr4 = 0;
};

class HardwareDebugger {
 public:
  static constexpr uint16_t kSignalPort = 0x99CC;
  static constexpr uint32_t kControlBlockHandle = 0xA014;
  static constexpr uint32_t kTextAreaOffset = 0x201;

  // Finds the bytes behind the signal's 32-bit address, or null.
  using Resolver = std::function<const uint8_t *(uint32_t address, uint32_t length)>;

  HardwareDebugger(DebuggerDesc desc, DeviceTrace trace) : desc_(std::move(desc)), trace_(trace) {}

  const DebuggerDesc &Desc() const { return desc_; }

  // Breakpoint 2 on port 0x99CC as an I/O breakpoint, with the debugger enabled.
  static bool Armed(const DebuggerRegisters &registers);

  // The OUT to port 0x99CC with EAX = address and EBX = length. Returns false
  // when the processor is not armed: the OUT is then an ordinary port write.
  bool OnPrintSignal(uint32_t address, uint32_t length, const DebuggerRegisters &registers, const Resolver &resolve);

  // Reads the control block (its heap buffer's data) as the debugger would:
  // a "debugger_block" trace record with the fields and the used text.
  void ReportControlBlock(const uint8_t *data, uint32_t heapSize);

  const std::vector<std::string> &Received() const { return received_; }

 private:
  DebuggerDesc desc_;
  DeviceTrace trace_;
  std::vector<std::string> received_;
};

// The driver's stack and pool live above 4 GiB on the host, so a 32-bit
// address is matched against regions whose full address is known and, last,
// against the stack of the caller (the signal is raised from a frame near it).
const uint8_t *ResolveLow32(uint32_t address, uint32_t length,
                            const std::vector<std::pair<const uint8_t *, size_t>> &regions, const void *stackHint);

}  // namespace dxesim
