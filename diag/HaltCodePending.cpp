// PLACEHOLDER until the halt display lands: delete this file then.
#include "HaltCode.h"
#include "ProcessorAccess.h"
// Port and memory accesses do nothing, so a read leaves the caller's variable unchanged; only the
// MSR functions reach the processor.
BOOLEAN HaltWithCode(UINT32) { return FALSE; }
UINT16 QueryHardwareDebugger(UINT32) { return 0; }
void IoReadWidth(WIDTH_CODE, UINT16, void *, void *) {}
void IoWriteWidth(WIDTH_CODE, UINT16, const void *, void *) {}
void MemReadWidth(WIDTH_CODE, UINT64, void *, void *) {}
void MemWriteWidth(WIDTH_CODE, UINT64, const void *, void *) {}
UINT64 MsrRead(UINT32 Index) { return ReadMsr(Index); }
// Bits outside Mask keep their value; the result is the value written, not read back.
UINT64 MsrSetBits(UINT32 Index, UINT64 Mask) { UINT64 V = ReadMsr(Index) | Mask; WriteMsr(Index, V); return V; }
