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

// The same for code that is not a signal handler, without the system call
// where it can: the bytes are touched first as the pointer checks touch them
// (sim/platform/DriverPointers.h: a fault there comes back as an answer),
// then copied by an instruction no sanitizer watches (the driver's memory is
// the driver's: a read of it is no error of the model's).
size_t CopyDriverMemory(void *to, uintptr_t from, size_t size);

}  // namespace dxesim
