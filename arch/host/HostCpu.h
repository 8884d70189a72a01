// Host side of the processor seam. The host build of the driver links
// arch/host/HostCpu.cpp, which forwards every processor access to the table
// bound here: the machine model in dxesim, or a recording fake in a unit test.
// Driver code never includes this header.
#ifndef HOST_CPU_H_
#define HOST_CPU_H_

#include "include/UefiBaseTypes.h"

extern "C" {

typedef enum { HostRegDr2, HostRegDr3, HostRegDr7, HostRegCr4 } HOST_CPU_REGISTER;

// Width is 8, 16 or 32 (bits).
typedef struct {
  void *Context;
  UINT32 (*IoRead)(void *Context, UINT16 Port, UINT32 Width);
  void (*IoWrite)(void *Context, UINT16 Port, UINT32 Width, UINT32 Value);
  UINT32 (*MmioRead)(void *Context, UINT64 Address, UINT32 Width);
  void (*MmioWrite)(void *Context, UINT64 Address, UINT32 Width, UINT32 Value);
  UINT64 (*ReadMsr)(void *Context, UINT32 Index);
  void (*WriteMsr)(void *Context, UINT32 Index, UINT64 Value);
  UINT64 (*ReadRegister)(void *Context, HOST_CPU_REGISTER Register);
  void (*WriteRegister)(void *Context, HOST_CPU_REGISTER Register, UINT64 Value);
  UINT64 (*ReadTsc)(void *Context);
  void (*Pause)(void *Context);
  UINT16 (*DebuggerQuery)(void *Context, UINT32 Eax, UINT32 Ebx, UINT32 Ecx);
  void (*DebuggerPrintSignal)(void *Context, UINT32 Address, UINT32 Length);
} HOST_CPU_OPS;

// Binds the processor of this driver image (each loaded image has its own binding).
void HostCpuBind(const HOST_CPU_OPS *Ops);
}

#endif  // HOST_CPU_H_
