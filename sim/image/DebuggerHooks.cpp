#include "sim/image/DebuggerHooks.h"

// An empty asm with a memory clobber keeps each call and its arguments.
extern "C" __attribute__((noinline, used)) void DxesimImageLoaded(const char *path, uint64_t base, uint64_t size,
                                                                   uint64_t preferredBase, uint32_t boot) {
  asm volatile("" : : "r"(path), "r"(base), "r"(size), "r"(preferredBase), "r"(boot) : "memory");
}

extern "C" __attribute__((noinline, used)) void DxesimDriverCrashed(int signal, uint64_t address) {
  asm volatile("" : : "r"(signal), "r"(address) : "memory");
}
