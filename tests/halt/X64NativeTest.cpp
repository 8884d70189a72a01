// The x64 implementations that need no privilege, run on the build machine:
// the device-memory accesses, the TSC, PAUSE and the debugger query (no
// debugger is attached here, so CPUID leaves SI alone and the answer is 0).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "include/ProcessorAccess.h"

namespace {

// Calls the native access functions directly, with neither a driver image nor a recording
// processor. Loads and stores go to a local array filled with a sentinel, while the TSC and CPUID
// instructions really execute. The table of widths gives the accessors one common signature, so a
// single test body serves all three.
constexpr uint8_t kUntouched = 0xEE;

struct Width {
  uint32_t bytes;
  void (*write)(UINT64, uint32_t);
  uint32_t (*read)(UINT64);
};

const Width kWidths[] = {
    {1, [](UINT64 a, uint32_t v) { MmioWrite8(a, UINT8(v)); }, [](UINT64 a) -> uint32_t { return MmioRead8(a); }},
    {2, [](UINT64 a, uint32_t v) { MmioWrite16(a, UINT16(v)); }, [](UINT64 a) -> uint32_t { return MmioRead16(a); }},
    {4, [](UINT64 a, uint32_t v) { MmioWrite32(a, v); }, [](UINT64 a) -> uint32_t { return MmioRead32(a); }},
};

TEST(X64Native, DeviceMemoryAccessTouchesOnlyItsWidth) {
  for (const Width &w : kWidths) {
    SCOPED_TRACE(::testing::Message() << w.bytes << " bytes");
    alignas(8) std::array<uint8_t, 12> memory;
    memory.fill(kUntouched);
    const UINT64 address = reinterpret_cast<UINT64>(memory.data() + 4);
    w.write(address, 0x44332211);

    std::array<uint8_t, 12> expected;
    expected.fill(kUntouched);
    const uint8_t written[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(expected.data() + 4, written, w.bytes);
    EXPECT_EQ(memory, expected);

    // Four bytes need their own case, as a shift by 32 would be undefined; two bytes give 0xFFFF.
    const uint32_t mask = w.bytes == 4 ? 0xFFFFFFFF : (1u << (8 * w.bytes)) - 1;
    EXPECT_EQ(w.read(address), 0x44332211 & mask);
    // One byte lower, the load starts with the sentinel: two bytes read EE 11, which is 0x11EE.
    EXPECT_EQ(w.read(address - 1), 0x332211EE & mask) << "unaligned load";
  }
}

TEST(X64Native, TimeStampCounterNeverRunsBackwards) {
  UINT64 previous = ReadTsc();
  for (int i = 0; i < 1000; i++) {
    CpuPause();
    UINT64 now = ReadTsc();
    // Equal readings are accepted; only a smaller one fails.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(X64Native, DebuggerQueryWithoutDebuggerAnswersZero) {
  const uint32_t codes[] = {0x00070268, 0, 0xFFFFFFFF};
  for (uint32_t code : codes) {
    EXPECT_EQ(DebuggerCpuidQuery(0xBACCD00B, 2, code), 0) << std::hex << code;
  }
}

}  // namespace
