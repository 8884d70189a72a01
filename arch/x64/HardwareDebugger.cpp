// The two fixed instruction sequences that an attached hardware debugger
// intercepts. Both keep to the stack only with pushes and pops; the image has
// no red zone, so nothing of the caller's frame lies below the stack pointer.
#include "include/ProcessorAccess.h"

static const UINT32 DEBUGGER_PRINT_MAGIC = 0xC0BF99CCU;

// CPUID overwrites RAX, RBX, RCX and RDX, and the request sets SI. All five
// and the flags are saved around it, so only the answer (SI as CPUID left it,
// copied to DI) reaches the caller.
UINT16 DebuggerCpuidQuery(UINT32 Eax, UINT32 Ebx, UINT32 Ecx) {
  UINT64 Answer;
  __asm__ __volatile__(
      "pushfq\n\t"
      "pushq %%rax\n\t"
      "pushq %%rbx\n\t"
      "pushq %%rcx\n\t"
      "pushq %%rdx\n\t"
      "pushq %%rsi\n\t"
      "movw $0, %%si\n\t"
      "cpuid\n\t"
      "movzwq %%si, %%rdi\n\t"
      "popq %%rsi\n\t"
      "popq %%rdx\n\t"
      "popq %%rcx\n\t"
      "popq %%rbx\n\t"
      "popq %%rax\n\t"
      "popfq"
      : "=D"(Answer)
      : "a"(Eax), "b"(Ebx), "c"(Ecx)
      : "memory");
  return (UINT16)Answer;
}

// One 32-bit OUT: EDX = 0xC0BF99CC also puts the port 0x99CC in DX.
void DebuggerPrintSignal(UINT32 Address, UINT32 Length) {
  __asm__ __volatile__("outl %%eax, %%dx"
                       :
                       : "a"(Address), "b"(Length), "c"(DEBUGGER_PRINT_MAGIC), "d"(DEBUGGER_PRINT_MAGIC)
                       : "memory");
}
