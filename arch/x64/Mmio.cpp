// Device-register loads and stores. Each is one MOV of the stated width in
// assembly, so the compiler can neither split, merge nor drop it, and the
// "memory" clobber keeps it in order with every other access.
#include "include/ProcessorAccess.h"

UINT8 MmioRead8(UINT64 Address) {
  UINT8 Value;
  __asm__ __volatile__("movb (%1), %0" : "=q"(Value) : "r"(Address) : "memory");
  return Value;
}

UINT16 MmioRead16(UINT64 Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

UINT32 MmioRead32(UINT64 Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

void MmioWrite8(UINT64 Address, UINT8 Value) {
  __asm__ __volatile__("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}

void MmioWrite16(UINT64 Address, UINT16 Value) {
  __asm__ __volatile__("movw %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}

void MmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ __volatile__("movl %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}
