// The driver's pool sits in a region of its own: buffers 16-byte aligned,
// never overlapping, and a write past a buffer's end lands in the pool's
// region, not in the model's heap objects beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "sim/firmware/PoolArena.h"

namespace dxesim::test {
namespace {

TEST(PoolArenaTest, BuffersAreAlignedApartAndTakenBackByTheReset) {
  std::mt19937 random(20270102);
  PoolArena arena;
  for (int boot = 0; boot < 3; boot++) {
    std::vector<std::pair<uintptr_t, size_t>> buffers;
    for (int i = 0; i < 200; i++) {
      const size_t size = std::uniform_int_distribution<size_t>(0, 5000)(random);
      auto *buffer = static_cast<uint8_t *>(arena.Allocate(size));
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
      std::fill(buffer, buffer + std::max<size_t>(size, 1), uint8_t(i));
      buffers.push_back({reinterpret_cast<uintptr_t>(buffer), std::max<size_t>(size, 1)});
    }
    std::sort(buffers.begin(), buffers.end());
    for (size_t i = 1; i < buffers.size(); i++) {
      EXPECT_LE(buffers[i - 1].first + buffers[i - 1].second, buffers[i].first) << "buffers overlap";
    }
    // As the firmware does between boots: each buffer given back, then the region.
    for (const auto &[address, size] : buffers) arena.Free(reinterpret_cast<void *>(address));
    arena.Reset();
  }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(PoolArenaTest, AWritePastAPoolBufferDoesNotReachTheModelsHeap) {
  PoolArena arena;
  auto *buffer = static_cast<uint8_t *>(arena.Allocate(64));
  std::vector<uint8_t> modelObject(64, 0x5A);
  // (Outside the sanitizer build nothing is freed before the reset.)
  // A driver running 4 KiB past its buffer writes into the pool's own region.
  std::fill(buffer, buffer + 4096, uint8_t(0xA5));
  EXPECT_TRUE(std::all_of(modelObject.begin(), modelObject.end(), [](uint8_t b) { return b == 0x5A; }));
  const uintptr_t pool = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t heap = reinterpret_cast<uintptr_t>(modelObject.data());
  EXPECT_TRUE(heap + modelObject.size() <= pool || heap >= pool + 4096) << "the pool sits beside the model's heap";
}
#endif

}  // namespace
}  // namespace dxesim::test
