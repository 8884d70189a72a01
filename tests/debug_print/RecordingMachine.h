// A recording processor for the debug back ends: every port, memory, MSR and
// register access is logged in order, and reads are answered by the test.
// The ordered log is the expectation: a test states exactly what reached the
// hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "arch/host/HostCpu.h"

namespace debugtest {

enum class Op { IoRead, IoWrite, MmioRead, MmioWrite, MsrRead, MsrWrite, RegRead, RegWrite, Signal };

struct Access {
  Op op;
  uint64_t where;  // port, address, MSR, register, or the signal's address
  uint32_t width;  // bits; the signal's length
  uint64_t value;  // value written or returned

  bool operator==(const Access &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Access &access);

// Shorthands for expectations.
inline Access IoW(uint16_t port, uint32_t width, uint64_t value) { return {Op::IoWrite, port, width, value}; }
inline Access IoR(uint16_t port, uint64_t value) { return {Op::IoRead, port, 8, value}; }
inline Access MmioW(uint64_t address, uint64_t value) { return {Op::MmioWrite, address, 8, value}; }
inline Access MmioR(uint64_t address, uint64_t value) { return {Op::MmioRead, address, 8, value}; }
inline Access Sig(uint32_t address, uint32_t length) { return {Op::Signal, address, length, 0}; }

class RecordingMachine {
 public:
  RecordingMachine();
  RecordingMachine(const RecordingMachine &) = delete;
  RecordingMachine &operator=(const RecordingMachine &) = delete;

  const HOST_CPU_OPS *Ops() const { return &ops_; }

  // Answers port and memory reads; the default answers 0.
  std::function<uint32_t(uint64_t where, uint32_t width)> ioRead = [](uint64_t, uint32_t) { return 0u; };
  std::function<uint32_t(uint64_t where, uint32_t width)> mmioRead = [](uint64_t, uint32_t) { return 0u; };
  std::map<uint32_t, uint64_t> msr;
  uint64_t dr2 = 0, dr3 = 0, dr7 = 0x400, cr4 = 0;

  std::vector<Access> log;
  // Text of each print signal, resolved from its 32-bit address.
  std::vector<std::string> signalled;
  // Memory regions the signal's 32-bit address may point into besides the stack.
  std::vector<std::pair<const uint8_t *, size_t>> knownRegions;

  // Only the accesses of one kind, in order.
  std::vector<Access> Only(Op op) const;

 private:
  HOST_CPU_OPS ops_{};
};

}  // namespace debugtest
