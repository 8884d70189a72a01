/*
 * Plays the processor for the halt code: a 32-bit write to the post code port starts a new hold,
 * the next TSC read fixes its start and pauses move the clock. A halt that reaches stopAtPostCodes
 * must be running inside Run, because PostCode then jumps back there.
 */
#include "HaltCpu.h"

namespace halttest {

namespace {

// Width 32 is separate because shifting a 32-bit 1 by 32 is undefined.
uint32_t Cut(uint64_t value, uint32_t width) { return width == 32 ? uint32_t(value) : uint32_t(value & ((1u << width) - 1)); }

}  // namespace

HaltCpu::HaltCpu() {
  ioRead = [this](uint16_t, uint32_t width) { return Cut(portValue, width); };
  onIoWrite = [this](uint16_t port, uint32_t width, uint32_t value) {
    if (port == kPostCodePort && width == 32) PostCode(value);
  };
  MmioIsMemory();
  tsc = [this] { return ReadTsc(); };
  onPause = [this] { Pause(); };
  debuggerQuery = [this](uint32_t, uint32_t, uint32_t) { return debuggerAnswer; };
}

bool HaltCpu::Run(const std::function<void()> &call) {
  if (setjmp(end_) != 0) {
    return true;
  }
  call();
  return false;
}

void HaltCpu::PostCode(uint32_t value) {
  postCodes.push_back(value);
  holdStarted_ = false;
  if (stopAtPostCodes != 0 && postCodes.size() >= stopAtPostCodes) {
    std::longjmp(end_, 1);
  }
  // The first value is the code itself and opens no hold, so three values give two holds.
  if (postCodes.size() > 1) {
    pausesPerHold.push_back(0);
  }
}

uint64_t HaltCpu::ReadTsc() {
  if (!holdStarted_ && !pausesPerHold.empty()) {
    holdStarted_ = true;
    holdStart_ = tsc_;
  }
  return tsc_;
}

void HaltCpu::Pause() {
  if (pausesPerHold.empty()) {
    return;
  }
  size_t hold = pausesPerHold.size() - 1;
  int pauses = ++pausesPerHold.back();
  if (pauses == 1) {
    duringHold(hold);
    tsc_ = holdStart_ + expectedHold(hold);
  } else if (pauses == 2) {
    tsc_ = holdStart_ + expectedHold(hold) + 1;
  } else {
    // Held too long: leap ahead so the loop ends and the count shows it.
    tsc_ += uint64_t{1} << 40;
  }
}

}  // namespace halttest
