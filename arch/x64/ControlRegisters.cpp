// The debug registers DR2, DR3, DR7 and CR4. The writers return the value
// written, so a caller can chain them.
#include "include/ProcessorAccess.h"

UINT64 ReadDr2(void) {
  UINT64 Value;
  __asm__ __volatile__("movq %%dr2, %0" : "=r"(Value) : : "memory");
  return Value;
}

UINT64 WriteDr2(UINT64 Value) {
  __asm__ __volatile__("movq %0, %%dr2" : : "r"(Value) : "memory");
  return Value;
}

UINT64 ReadDr3(void) {
  UINT64 Value;
  __asm__ __volatile__("movq %%dr3, %0" : "=r"(Value) : : "memory");
  return Value;
}

UINT64 ReadDr7(void) {
  UINT64 Value;
  __asm__ __volatile__("movq %%dr7, %0" : "=r"(Value) : : "memory");
  return Value;
}

UINT64 WriteDr7(UINT64 Value) {
  __asm__ __volatile__("movq %0, %%dr7" : : "r"(Value) : "memory");
  return Value;
}

UINT64 ReadCr4(void) {
  UINT64 Value;
  __asm__ __volatile__("movq %%cr4, %0" : "=r"(Value) : : "memory");
  return Value;
}

UINT64 WriteCr4(UINT64 Value) {
  __asm__ __volatile__("movq %0, %%cr4" : : "r"(Value) : "memory");
  return Value;
}
