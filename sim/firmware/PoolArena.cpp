#include "sim/firmware/PoolArena.h"

#include <sys/mman.h>

#include <cstdlib>

namespace dxesim {

namespace {

// Address space only: pages are backed when the driver's pool touches them.
// Room for the largest allocation the firmware grants (1 GiB) and more.
constexpr size_t kArenaBytes = size_t{4} << 30;
// What stays backed across boots: a quiet boot's pool is a few hundred bytes.
constexpr size_t kKeptBytes = size_t{1} << 20;
constexpr size_t kAlignment = 16;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOnSanitizerHeap = true;
#else
constexpr bool kOnSanitizerHeap = false;
#endif

}  // namespace

PoolArena::PoolArena() {
  if (kOnSanitizerHeap) return;
  void *region = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region != MAP_FAILED) base_ = static_cast<uint8_t *>(region);
}

PoolArena::~PoolArena() {
  if (base_ != nullptr) munmap(base_, kArenaBytes);
}

void *PoolArena::Allocate(size_t size) {
  if (size == 0) size = 1;
  if (base_ == nullptr) return std::malloc(size);
  const size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
  if (rounded > kArenaBytes - used_) return nullptr;
  void *buffer = base_ + used_;
  used_ += rounded;
  return buffer;
}

void PoolArena::Free(void *buffer) {
  if (base_ == nullptr) std::free(buffer);
}

void PoolArena::Reset() {
  if (base_ == nullptr) return;
  if (used_ > kKeptBytes) madvise(base_ + kKeptBytes, used_ - kKeptBytes, MADV_DONTNEED);
  used_ = 0;
}

}  // namespace dxesim
