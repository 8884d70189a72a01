// The driver's only door to the processor. Each function is one instruction
// (or one fixed instruction sequence) of the x86-64 processor. The image links
// arch/x64 (inline assembly); the host build links arch/host, which forwards
// every access to the machine model. Driver code calls these by name, so every
// port, MSR and register it touches is visible at the call site.
#ifndef PROCESSOR_ACCESS_H_
#define PROCESSOR_ACCESS_H_

#include "include/UefiBaseTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Port I/O: IN and OUT of one width.
UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
void IoWrite16(UINT16 Port, UINT16 Value);
void IoWrite32(UINT16 Port, UINT32 Value);

// Memory-mapped registers: exactly one access of the stated width each; never
// split, merged, reordered against the others or left out.
UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
void MmioWrite8(UINT64 Address, UINT8 Value);
void MmioWrite16(UINT64 Address, UINT16 Value);
void MmioWrite32(UINT64 Address, UINT32 Value);

// RDMSR and WRMSR (EDX:EAX joined into one value).
UINT64 ReadMsr(UINT32 Index);
void WriteMsr(UINT32 Index, UINT64 Value);

// Debug and control registers; the writers return the value written.
UINT64 ReadDr2(void);
UINT64 WriteDr2(UINT64 Value);
UINT64 ReadDr3(void);
UINT64 ReadDr7(void);
UINT64 WriteDr7(UINT64 Value);
UINT64 ReadCr4(void);
UINT64 WriteCr4(UINT64 Value);

// RDTSC and PAUSE.
UINT64 ReadTsc(void);
void CpuPause(void);

// CPUID with EAX = Eax, EBX = Ebx, ECX = Ecx and SI = 0, as an attached
// hardware debugger intercepts it. Returns SI as CPUID left it; every other
// register and the flags are as they were before.
UINT16 DebuggerCpuidQuery(UINT32 Eax, UINT32 Ebx, UINT32 Ecx);

// One 32-bit OUT to port 0x99CC with EAX = Address, EBX = Length and
// ECX = EDX = 0xC0BF99CC: the hardware debugger's print signal.
void DebuggerPrintSignal(UINT32 Address, UINT32 Length);

#ifdef __cplusplus
}
#endif

#endif  // PROCESSOR_ACCESS_H_
