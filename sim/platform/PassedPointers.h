// A pointer the driver passed a service or a protocol member, checked before
// the model follows it. At a bad one the boot ends as the exception real
// firmware would have taken there, naming the member, the pointer and the
// driver's call site: "the driver passed Communicate a size pointer 0x10 that
// maps no memory (called from ...)". Each is false when the boot ended (in a
// test without a runner the call then returns, and the caller refuses).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/platform/DriverPointers.h"

namespace dxesim {

class Platform;

bool PassedPointerIs(Platform &platform, const char *member, uintptr_t site, const char *what, const void *pointer,
                     PointerProblem problem);
// The problem in words, for a pointer that maps memory yet is wrong.
bool PassedPointerIs(Platform &platform, const char *member, uintptr_t site, const char *what, const void *pointer,
                     const char *problem);

// Null passes: a service's own rules say what null means.
inline bool PassedReadable(Platform &platform, const char *member, uintptr_t site, const char *what,
                           const void *pointer, size_t size) {
  return pointer == nullptr || PassedPointerIs(platform, member, site, what, pointer, CheckReadable(pointer, size));
}
inline bool PassedWritable(Platform &platform, const char *member, uintptr_t site, const char *what, void *pointer,
                           size_t size) {
  return pointer == nullptr || PassedPointerIs(platform, member, site, what, pointer, CheckWritable(pointer, size));
}

}  // namespace dxesim
