// The recording processor with a probe of the halt display's hold time.
//
// The TSC is the probe: on the first pause of a hold it jumps to start + the
// hold the test expects (the last tick that must still hold), on the second to
// one tick past it. A hold of exactly the expected length therefore takes
// exactly two pauses; a shorter one takes one, a longer one more. The endless
// display is ended by jumping back into Run() once enough values have been
// shown.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/support/RecordingCpu.h"

namespace halttest {

using testsupport::Access;
using testsupport::Cpuid;
using testsupport::IoW;
using testsupport::Op;

constexpr uint16_t kPostCodePort = 0x80;
constexpr uint32_t kPstateStatusMsr = 0xC0010063;
constexpr uint32_t kPstateDefinitionMsr = 0xC0010064;

class HaltCpu : public testsupport::RecordingCpu {
 public:
  HaltCpu();

  // Runs `call`; true when the fake ended an endless halt.
  bool Run(const std::function<void()> &call);

  uint16_t debuggerAnswer = 0;
  // Port reads answer this value cut to the width.
  uint32_t portValue = 0xA1B2C3D4;
  // Ends the halt at this many 32-bit writes to port 0x80 (0: never).
  size_t stopAtPostCodes = 0;
  // The hold expected after the scrolled value of this index (0 = first after the code).
  std::function<uint64_t(size_t)> expectedHold = [](size_t) { return uint64_t{0}; };
  // Runs at the first pause of the hold of this index, as if the P-state changed then.
  std::function<void(size_t)> duringHold = [](size_t) {};

  std::vector<uint32_t> postCodes;
  std::vector<int> pausesPerHold;

 private:
  void PostCode(uint32_t value);
  uint64_t ReadTsc();
  void Pause();

  std::jmp_buf end_{};
  uint64_t tsc_ = 0x1000;
  bool holdStarted_ = false;
  uint64_t holdStart_ = 0;
};

}  // namespace halttest
