// The optional hardware debugger, a device on the processor: it watches
// every OUT and every CPUID (Machine's InstructionWatcher). The print side:
// whether the processor is armed for it, and the print signal it receives on
// its port (the layout's debuggerPort, 0x99CC) while armed, with the control
// block it shares with the driver as heap buffer 0xA014. The halt side: its
// answer to the CPUID query in SI; a nonzero answer releases the halt.
// Every CPUID it sees is traced as debugger_query, every print signal as
// debugger_signal, armed or not.
//
// What the scenario's "debugger" section gives (read by the debug-output
// module, sim/modules/DebugOutput.h): the registers as an earlier phase left
// them and the control block handed over as a heap-transfer HOB with handle
// 0xA014. "machine.debugger_answer" gives the halt side's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/Machine.h"
#include "sim/machine/devices/DeviceTrace.h"

namespace dxesim {

class Platform;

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

class HardwareDebugger : public InstructionWatcher {
 public:
  static constexpr uint16_t kDefaultPort = DeviceLayout{}.debuggerPort;
  static constexpr uint32_t kControlBlockHandle = 0xA014;
  static constexpr uint32_t kTextAreaOffset = 0x201;
  static constexpr uint32_t kEnableMsr = 0xC001100A;

  // Finds the bytes behind the signal's 32-bit address, or null. `stack`:
  // the driver's stack pointer at the signal, when the machine knows it.
  using Resolver = std::function<const uint8_t *(uint32_t address, uint32_t length, const void *stack)>;
  // The halt side's answer to a CPUID with these registers; 0 answers nothing.
  using Answer = std::function<uint16_t(uint32_t eax, uint32_t ebx, uint32_t ecx)>;

  explicit HardwareDebugger(DeviceTrace trace, uint16_t port = kDefaultPort) : trace_(trace), port_(port) {}

  // On the machine's processor: it reads the armed state from it.
  void Attach(Machine &machine);

  const DebuggerDesc &Desc() const { return desc_; }
  void SetDesc(DebuggerDesc desc) { desc_ = std::move(desc); }
  void SetResolver(Resolver resolve) { resolve_ = std::move(resolve); }
  Answer answer;

  // Breakpoint 2 on the debugger's port as an I/O breakpoint, with the debugger enabled.
  bool Armed(const DebuggerRegisters &registers) const;

  // The OUT to the port with EAX = address and EBX = length. Returns false
  // when the processor is not armed: nothing is received then.
  bool OnPrintSignal(uint32_t address, uint32_t length, const DebuggerRegisters &registers, const Resolver &resolve,
                     const void *stack = nullptr);

  bool WatchOut(uint16_t port, unsigned width, uint32_t value, const InstructionRegisters *registers) override;
  void WatchCpuid(const InstructionRegisters &asked, InstructionRegisters &registers) override;

  // Reads the control block (its heap buffer's data) as the debugger would:
  // a "debugger_block" trace record with the fields and the used text.
  void ReportControlBlock(const uint8_t *data, uint32_t heapSize);

  const std::vector<std::string> &Received() const { return received_; }

 private:
  DebuggerDesc desc_;
  DeviceTrace trace_;
  uint16_t port_;
  Machine *machine_ = nullptr;
  Resolver resolve_;
  std::vector<std::string> received_;
};

// The machine's hardware debugger, put on its processor at the layout's
// port on first use.
HardwareDebugger &DebuggerOf(Platform &platform);

// The driver's stack and pool live above 4 GiB on the host, so a 32-bit
// address is matched against regions whose full address is known and, last,
// against the stack of the caller (the signal is raised from a frame near it)
// or, under AddressSanitizer, the fake stack frames the caller's thread has.
const uint8_t *ResolveLow32(uint32_t address, uint32_t length,
                            std::span<const std::pair<const uint8_t *, size_t>> regions, const void *stackHint);

}  // namespace dxesim
