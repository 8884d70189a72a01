// The POST-code display on two ports, the layout's postCodePort and
// haltMarkPort (0x80 and 0xE0). It keeps every value written with the TSC of
// the write (trace kind "post_code") and recognises the endless halt display:
// 0xDEAD on the halt mark port, a code on the code port, then the six
// scrolled values of that code. After `haltCycles` full cycles it ends
// the boot as "halt" with the code, so a halt is reported instead of hanging.
//
// Scenario: "post_code_display": {"halt_cycles": N} (default 1).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/machine/Machine.h"

namespace dxesim {

class PostCodeDisplay : public IoDevice {
 public:
  static constexpr uint32_t kHaltMark = 0xDEAD;
  static constexpr unsigned kCycleLength = 6;

  struct Value {
    uint16_t port;
    unsigned width;
    uint32_t value;
    uint64_t tsc;
  };

  PostCodeDisplay(Platform &platform, uint64_t haltCycles, uint16_t haltMarkPort);

  bool IoRead(uint16_t port, unsigned width, uint32_t &value) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;

  const std::vector<Value> &Values() const { return values_; }

  // The six values that the halt display scrolls for `code`, in order.
  static std::array<uint32_t, kCycleLength> HaltCycle(uint32_t code);

 private:
  enum class State { Idle, Marked, Scrolling };

  Platform &platform_;
  uint64_t haltCycles_;
  uint16_t haltMarkPort_;
  // A boot with debug print on writes about 100: room made at the first.
  static constexpr size_t kTypicalValues = 128;
  std::vector<Value> values_;
  State state_ = State::Idle;
  uint32_t code_ = 0;
  std::array<uint32_t, kCycleLength> cycle_{};
  uint64_t scrolled_ = 0;
};

}  // namespace dxesim
