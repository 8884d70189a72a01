// A recording processor for the halt display and the access primitives.
//
// Every access is logged in order. The TSC is a probe of the hold time: on the
// first pause of a hold it jumps to start + the hold the test expects (the
// last tick that must still hold), on the second to one tick past it. A hold
// of exactly the expected length therefore takes exactly two pauses; a
// shorter one takes one, a longer one more. The endless display is ended by
// jumping back into Run() once enough values have been shown.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "arch/host/HostCpu.h"

namespace halttest {

enum class Op { IoRead, IoWrite, MmioRead, MmioWrite, MsrRead, MsrWrite, Cpuid, Tsc, Pause };

// For Cpuid: where = EAX, width = EBX, value = ECX.
struct Access {
  Op op;
  uint64_t where;
  uint32_t width;
  uint64_t value;

  bool operator==(const Access &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Access &access);

inline Access IoW(uint16_t port, uint32_t width, uint64_t value) { return {Op::IoWrite, port, width, value}; }
inline Access Cpuid(uint32_t eax, uint32_t ebx, uint32_t ecx) { return {Op::Cpuid, eax, ebx, ecx}; }

constexpr uint16_t kPostCodePort = 0x80;
constexpr uint32_t kPstateStatusMsr = 0xC0010063;
constexpr uint32_t kPstateDefinitionMsr = 0xC0010064;

class HaltCpu {
 public:
  HaltCpu();
  HaltCpu(const HaltCpu &) = delete;
  HaltCpu &operator=(const HaltCpu &) = delete;

  const HOST_CPU_OPS *Ops() const { return &ops_; }

  // Runs `call`; true when the fake ended an endless halt.
  bool Run(const std::function<void()> &call);

  std::map<uint32_t, uint64_t> msr;
  uint16_t debuggerAnswer = 0;
  // Port reads answer this value cut to the width.
  uint32_t portValue = 0xA1B2C3D4;
  // Ends the halt at this many 32-bit writes to port 0x80 (0: never).
  size_t stopAtPostCodes = 0;
  // The hold expected after the scrolled value of this index (0 = first after the code).
  std::function<uint64_t(size_t)> expectedHold = [](size_t) { return uint64_t{0}; };
  // Runs at the first pause of the hold of this index, as if the P-state changed then.
  std::function<void(size_t)> duringHold = [](size_t) {};

  std::vector<Access> log;
  std::vector<uint32_t> postCodes;
  std::vector<int> pausesPerHold;

  std::vector<Access> Only(Op op) const;

 private:
  void PostCode(uint32_t value);
  uint64_t ReadTsc();
  void Pause();

  HOST_CPU_OPS ops_{};
  std::jmp_buf end_{};
  uint64_t tsc_ = 0x1000;
  bool holdStarted_ = false;
  uint64_t holdStart_ = 0;
};

}  // namespace halttest
