// MSR helpers of the debug back ends. They check nothing: the caller names an
// MSR that the processor implements.
#include "halt/HaltCode.h"
#include "include/ProcessorAccess.h"

UINT64 MsrRead(UINT32 Index) { return ReadMsr(Index); }

// Writes back also when the mask adds no bit.
UINT64 MsrSetBits(UINT32 Index, UINT64 Mask) {
  UINT64 Value = ReadMsr(Index) | Mask;
  WriteMsr(Index, Value);
  return Value;
}
