// The processor a unit test binds to a freshly loaded driver image: every
// access through the processor seam (port, memory, MSR, debug and control
// register, TSC, PAUSE, the debugger's CPUID query and print signal) lands in
// one ordered log, and reads are answered as the test scripts them. The log is
// the expectation: a test states exactly what reached the hardware, and in
// which order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "arch/host/HostCpu.h"

namespace testsupport {

enum class Op { IoRead, IoWrite, MmioRead, MmioWrite, MsrRead, MsrWrite, RegRead, RegWrite, Tsc, Pause, Cpuid, Signal };

// where: port, address, MSR index, register (HOST_CPU_REGISTER) or the print
// signal's address; width: bits, or the signal's length; value: written or
// returned. The CPUID query keeps EAX in where, EBX in width, ECX in value.
struct Access {
  Op op;
  uint64_t where;
  uint32_t width;
  uint64_t value;

  bool operator==(const Access &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Access &access);

// Shorthands for expectations.
inline Access IoW(uint16_t port, uint32_t width, uint64_t value) { return {Op::IoWrite, port, width, value}; }
inline Access IoR(uint16_t port, uint64_t value) { return {Op::IoRead, port, 8, value}; }
inline Access MmioW(uint64_t address, uint64_t value) { return {Op::MmioWrite, address, 8, value}; }
inline Access MmioR(uint64_t address, uint64_t value) { return {Op::MmioRead, address, 8, value}; }
inline Access Sig(uint32_t address, uint32_t length) { return {Op::Signal, address, length, 0}; }
inline Access Cpuid(uint32_t eax, uint32_t ebx, uint32_t ecx) { return {Op::Cpuid, eax, ebx, ecx}; }

class RecordingCpu {
 public:
  RecordingCpu();
  RecordingCpu(const RecordingCpu &) = delete;
  RecordingCpu &operator=(const RecordingCpu &) = delete;

  const HOST_CPU_OPS *Ops() const { return &ops_; }

  // --- scripted answers (each access is logged with the value answered) ---
  // Port and memory reads; the default answers 0.
  std::function<uint32_t(uint64_t port, uint32_t width)> ioRead = [](uint64_t, uint32_t) { return 0u; };
  std::function<uint32_t(uint64_t address, uint32_t width)> mmioRead = [](uint64_t, uint32_t) { return 0u; };
  // MSRs are a register file: reads answer what it holds (0, added, when absent), writes store.
  std::map<uint32_t, uint64_t> msr;
  // Debug and control registers, written and read back.
  uint64_t dr2 = 0, dr3 = 0, dr7 = 0x400, cr4 = 0;
  // RDTSC; the default answers 0 every time.
  std::function<uint64_t()> tsc = [] { return uint64_t{0}; };
  // The debugger's answer to its CPUID query (SI); the default: no debugger.
  std::function<uint16_t(uint32_t eax, uint32_t ebx, uint32_t ecx)> debuggerQuery = [](uint32_t, uint32_t, uint32_t) {
    return uint16_t{0};
  };

  // --- what the platform does with an access, after it is logged ---
  std::function<void(uint16_t port, uint32_t width, uint32_t value)> onIoWrite = [](uint16_t, uint32_t, uint32_t) {};
  std::function<void(uint64_t address, uint32_t width, uint32_t value)> onMmioWrite = [](uint64_t, uint32_t,
                                                                                         uint32_t) {};
  std::function<void()> onPause = [] {};
  // The print signal, with its text as resolved below (null when it points nowhere known).
  std::function<void(uint32_t address, uint32_t length, const uint8_t *text)> onPrintSignal =
      [](uint32_t, uint32_t, const uint8_t *) {};

  // --- what was seen ---
  std::vector<Access> log;
  // Text of each print signal, resolved from its 32-bit address ("?" when it
  // points nowhere known).
  std::vector<std::string> signalled;
  // Memory the signal's 32-bit address may point into besides this stack.
  std::vector<std::pair<const uint8_t *, size_t>> knownRegions;

  // Only the accesses of one kind, in order.
  std::vector<Access> Only(Op op) const;

  // Plain memory behind the MMIO accesses: each read and write is one access
  // of its width to the address itself, as a device register sees it.
  void MmioIsMemory();

 private:
  uint64_t &Register(HOST_CPU_REGISTER reg);

  HOST_CPU_OPS ops_{};
};

}  // namespace testsupport
