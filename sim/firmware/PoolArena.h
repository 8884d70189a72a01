// Where the driver's pool lives: a region of its own, apart from the model's
// heap, so that a driver writing past its buffers (or through a pointer
// damaged code made up) cannot corrupt the model's own objects and take
// dxesim down with it. The region is reserved once and handed out in order;
// the firmware's reset between boots takes it all back. Under
// AddressSanitizer the pool stays on the sanitizer's heap, whose red zones
// report such a write at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dxesim {

class PoolArena {
 public:
  PoolArena();
  ~PoolArena();
  PoolArena(const PoolArena &) = delete;
  PoolArena &operator=(const PoolArena &) = delete;

  // `size` bytes (at least one), 16-byte aligned; null when the region is used up.
  void *Allocate(size_t size);
  // Gives one buffer back: freed at once in the sanitizer build, kept until
  // the reset otherwise.
  void Free(void *buffer);
  // The whole region back, once every buffer has been given back, the pages
  // of a large boot returned to the system.
  void Reset();

 private:
  uint8_t *base_ = nullptr;
  size_t used_ = 0;
};

}  // namespace dxesim
