// Reads of memory the model does not own and cannot trust to be mapped: the
// driver's structures followed through its pointers (as a hardware debugger
// reads memory), and the fault handler's look at the faulting code and stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dxesim {

// Copies what is mapped of [from, from + size) to `to` without faulting (the
// kernel reports a hole instead); returns the bytes copied, stopping at the
// first hole. Async-signal-safe.
size_t CopyMappedMemory(void *to, uintptr_t from, size_t size);

}  // namespace dxesim
