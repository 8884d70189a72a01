/*
 * Records and traces the writes to its two ports and recognises an endless halt display among
 * them. A 16-bit halt mark on the mark port arms it, the next 32-bit value on the display port is
 * the halt code, and the values after that must follow the cycle computed from the code. Once the
 * set number of full cycles has been seen, it ends the boot with that code.
 */
#include "sim/machine/devices/PostCodeDisplay.h"

#include "sim/machine/Machine.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

PostCodeDisplay::PostCodeDisplay(Platform &platform, uint64_t haltCycles, uint16_t haltMarkPort)
    : platform_(platform), haltCycles_(haltCycles), haltMarkPort_(haltMarkPort) {}

std::array<uint32_t, PostCodeDisplay::kCycleLength> PostCodeDisplay::HaltCycle(uint32_t code) {
  // Bytes DE AD c3 c2 c1 c0 00 00 from the top; step k shows the low four
  // bytes after a rotation left by k bytes.
  const uint64_t pattern = (uint64_t{kHaltMark} << 48) | (uint64_t{code} << 16);
  std::array<uint32_t, kCycleLength> cycle{};
  // For the code 0x12345678 the pattern is DE AD 12 34 56 78 00 00, and step 1 shows 0x780000DE.
  for (unsigned step = 1; step <= kCycleLength; step++) {
    const unsigned bits = 8 * step;
    cycle[step - 1] = uint32_t((pattern << bits) | (pattern >> (64 - bits)));
  }
  return cycle;
}

bool PostCodeDisplay::IoRead(uint16_t, unsigned, uint32_t &) { return false; }

void PostCodeDisplay::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  const uint64_t tsc = platform_.Cpu().Tsc();
  if (values_.empty()) values_.reserve(kTypicalValues);
  values_.push_back({port, width, value, tsc});
  platform_.Log().Add("post_code").Hex("port", port).Uint("width", width).Hex("value", value).Uint("tsc", tsc);

  // Handled before the state is looked at: a new mark restarts the detection even in mid-scroll,
  // and another value on this port drops it.
  if (port == haltMarkPort_) {
    state_ = width == 16 && value == kHaltMark ? State::Marked : State::Idle;
    return;
  }
  const bool dword = width == 32;
  switch (state_) {
    case State::Idle:
      return;
    case State::Marked:
      if (!dword) {
        state_ = State::Idle;
        return;
      }
      code_ = value;
      cycle_ = HaltCycle(value);
      scrolled_ = 0;
      state_ = State::Scrolling;
      return;
    case State::Scrolling:
      // Anything but the next value of the cycle: the halt was released and
      // port 0x80 is in other use again.
      if (!dword || value != cycle_[scrolled_ % kCycleLength]) {
        state_ = State::Idle;
        return;
      }
      // The write that carried the code is not counted, just the matching cycle values after it.
      if (++scrolled_ == haltCycles_ * kCycleLength) {
        platform_.EndBoot(EndReason::Halt, "", code_, "endless halt display");
      }
      return;
  }
}

Installer ParsePostCodeDisplay(const nlohmann::json *section, const std::string &path) {
  uint64_t haltCycles = 1;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    haltCycles = reader.Number("halt_cycles", 1, 1000);
    // With 0 the target in IoWrite would be 0, which scrolled_ has already passed at its first
    // comparison, so the halt would not be detected.
    if (haltCycles == 0) ThrowExpected(reader.PathOf("halt_cycles"), "a count from 1 to 1000", 0);
    reader.Finish();
  }
  return [haltCycles](Platform &platform) {
    const DeviceLayout &layout = platform.Cpu().layout;
    auto &display = platform.Adopt(std::make_unique<PostCodeDisplay>(platform, haltCycles, layout.haltMarkPort));
    platform.Cpu().MapIo(layout.postCodePort, layout.postCodePort, &display, "POST code display");
    platform.Cpu().MapIo(layout.haltMarkPort, layout.haltMarkPort, &display, "POST code display (second port)");
  };
}

}  // namespace dxesim
