// RDTSC and PAUSE, the time base and the spin hint of the halt display.
#include "include/ProcessorAccess.h"

UINT64 ReadTsc(void) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High) : : "memory");
  return ((UINT64)High << 32) | Low;
}

void CpuPause(void) { __asm__ __volatile__("pause" : : : "memory"); }
