// Processor access for the host build: every instruction becomes a call into
// the bound machine. Unbound, the first access stops the process loudly rather
// than touching the host's own hardware.
#include "arch/host/HostCpu.h"

#include "include/ProcessorAccess.h"

namespace {
// Static storage starts this null. It holds the caller's pointer, not a copy, so the table must
// outlive every access made through it.
const HOST_CPU_OPS *gOps;

// Each accessor comes through here twice, for the function pointer and for its Context, so both
// meet the null check. Only the table is checked: an entry must be filled in before its accessor
// runs.
const HOST_CPU_OPS &Cpu() {
  if (gOps == nullptr) {
    __builtin_trap();
  }
  return *gOps;
}
}  // namespace

// A later call replaces the binding, and null unbinds, so the next access traps.
void HostCpuBind(const HOST_CPU_OPS *Ops) { gOps = Ops; }

// The table answers in 32 bits whatever the width, and the cast keeps the low part: 0x1234 comes
// back as 0x34.
UINT8 IoRead8(UINT16 Port) { return (UINT8)Cpu().IoRead(Cpu().Context, Port, 8); }
UINT16 IoRead16(UINT16 Port) { return (UINT16)Cpu().IoRead(Cpu().Context, Port, 16); }
UINT32 IoRead32(UINT16 Port) { return Cpu().IoRead(Cpu().Context, Port, 32); }
void IoWrite8(UINT16 Port, UINT8 Value) { Cpu().IoWrite(Cpu().Context, Port, 8, Value); }
void IoWrite16(UINT16 Port, UINT16 Value) { Cpu().IoWrite(Cpu().Context, Port, 16, Value); }
void IoWrite32(UINT16 Port, UINT32 Value) { Cpu().IoWrite(Cpu().Context, Port, 32, Value); }

// The address is handed on as a number and never dereferenced here, so it need not be mapped in
// the host process.
UINT8 MmioRead8(UINT64 Address) { return (UINT8)Cpu().MmioRead(Cpu().Context, Address, 8); }
UINT16 MmioRead16(UINT64 Address) { return (UINT16)Cpu().MmioRead(Cpu().Context, Address, 16); }
UINT32 MmioRead32(UINT64 Address) { return Cpu().MmioRead(Cpu().Context, Address, 32); }
void MmioWrite8(UINT64 Address, UINT8 Value) { Cpu().MmioWrite(Cpu().Context, Address, 8, Value); }
void MmioWrite16(UINT64 Address, UINT16 Value) { Cpu().MmioWrite(Cpu().Context, Address, 16, Value); }
void MmioWrite32(UINT64 Address, UINT32 Value) { Cpu().MmioWrite(Cpu().Context, Address, 32, Value); }

UINT64 ReadMsr(UINT32 Index) { return Cpu().ReadMsr(Cpu().Context, Index); }
void WriteMsr(UINT32 Index, UINT64 Value) { Cpu().WriteMsr(Cpu().Context, Index, Value); }

UINT64 ReadDr2(void) { return Cpu().ReadRegister(Cpu().Context, HostRegDr2); }
UINT64 ReadDr3(void) { return Cpu().ReadRegister(Cpu().Context, HostRegDr3); }
UINT64 ReadDr7(void) { return Cpu().ReadRegister(Cpu().Context, HostRegDr7); }
UINT64 ReadCr4(void) { return Cpu().ReadRegister(Cpu().Context, HostRegCr4); }
// Returns the argument without reading the register back, so a bit the table drops or forces shows
// only through ReadDr2.
UINT64 WriteDr2(UINT64 Value) {
  Cpu().WriteRegister(Cpu().Context, HostRegDr2, Value);
  return Value;
}
UINT64 WriteDr7(UINT64 Value) {
  Cpu().WriteRegister(Cpu().Context, HostRegDr7, Value);
  return Value;
}
UINT64 WriteCr4(UINT64 Value) {
  Cpu().WriteRegister(Cpu().Context, HostRegCr4, Value);
  return Value;
}

// Time is whatever the table reports; a loop waiting on it ends only if that count advances.
UINT64 ReadTsc(void) { return Cpu().ReadTsc(Cpu().Context); }
void CpuPause(void) { Cpu().Pause(Cpu().Context); }

UINT16 DebuggerCpuidQuery(UINT32 Eax, UINT32 Ebx, UINT32 Ecx) {
  return Cpu().DebuggerQuery(Cpu().Context, Eax, Ebx, Ecx);
}
void DebuggerPrintSignal(UINT32 Address, UINT32 Length) {
  Cpu().DebuggerPrintSignal(Cpu().Context, Address, Length);
}
