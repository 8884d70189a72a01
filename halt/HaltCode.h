// The fatal-code display and the width-coded access primitives.
#ifndef HALT_CODE_H_
#define HALT_CODE_H_

#include "include/UefiBaseTypes.h"

// The access width of a width-coded primitive. The codes with bit 7 set
// (0x81 to 0x83) select the same widths.
typedef UINT32 WIDTH_CODE;
#define WIDTH_CODE_1_BYTE   1U
#define WIDTH_CODE_2_BYTES  2U
#define WIDTH_CODE_4_BYTES  3U
#define WIDTH_CODE_ALIAS_BIT 0x80U

extern "C" {
// Shows Code on ports 0xE0 and 0x80; returns FALSE only when a hardware debugger releases the halt.
BOOLEAN HaltWithCode(UINT32 Code);
UINT16 QueryHardwareDebugger(UINT32 Code);

void IoReadWidth(WIDTH_CODE Width, UINT16 Port, void *Buffer, void *Context);
void IoWriteWidth(WIDTH_CODE Width, UINT16 Port, const void *Buffer, void *Context);
void MemReadWidth(WIDTH_CODE Width, UINT64 Address, void *Buffer, void *Context);
void MemWriteWidth(WIDTH_CODE Width, UINT64 Address, const void *Buffer, void *Context);

UINT64 MsrRead(UINT32 Index);
UINT64 MsrSetBits(UINT32 Index, UINT64 Mask);
}

#endif  // HALT_CODE_H_
