// Hardware-debugger back end. The debugger watches I/O port 0x99CC through
// breakpoint 2: each access there hands it a message, given by address and
// length in EAX and EBX. With a control block (heap buffer 0xA014) in buffered
// mode, text collects in the block's text area and is signalled only when the
// area is full.
#include "include/ByteAccess.h"
#include "debug_print/DebugPrint.h"
#include "halt/HaltCode.h"
#include "heap/HeapList.h"
#include "include/ProcessorAccess.h"

static const UINT16 DEBUGGER_SIGNAL_PORT = 0x99CC;
// Receives the first two bytes of each buffered write; nothing is read back.
static const UINT16 DEBUGGER_BUFFERED_WRITE_PORT = 0xFFED;
// Bit 0 lets the debugger take its breakpoint exceptions.
static const UINT32 DEBUGGER_ENABLE_MSR = 0xC001100A;
static const UINT64 DEBUGGER_ENABLE_MSR_BIT = 0x1;
// Breakpoint 2 enabled globally (bit 5) as a one-byte I/O breakpoint
// (R/W2 = 10b), with bit 10, which always reads as one.
static const UINT64 DEBUGGER_DR7_VALUE = 0x02000420;
// CR4.DE: R/W = 10b means I/O access only while it is set.
static const UINT64 CR4_DEBUGGING_EXTENSIONS = 0x8;

BOOLEAN IsDebuggerArmed(void) {
  if ((MsrRead(DEBUGGER_ENABLE_MSR) & DEBUGGER_ENABLE_MSR_BIT) == 0) {
    return FALSE;
  }
  if ((ReadDr7() & DEBUGGER_DR7_VALUE) != DEBUGGER_DR7_VALUE) {
    return FALSE;
  }
  return (ReadCr4() & CR4_DEBUGGING_EXTENSIONS) != 0;
}

BOOLEAN LocateDebuggerControlBlock(UINT8 **Block) {
  *Block = nullptr;
  // A DR3 of 0: no control block has been set up.
  if (ReadDr3() == 0) {
    return FALSE;
  }
  HEAP_LOCATE_REQUEST Request = {DEBUGGER_CONTROL_BLOCK_HANDLE, 0, nullptr};
  if (LocateHeapBuffer(&Request, nullptr) != 0) {
    return FALSE;
  }
  UINT8 *Data = (UINT8 *)Request.Buffer;
  // A buffered write stores up to BufferSize bytes from the text area on: a
  // block whose area is empty or does not fit its heap buffer would make it
  // store outside the buffer, so such a block counts as absent.
  if (Request.Size < DEBUGGER_BLOCK_TEXT_AREA_OFFSET) {
    return FALSE;
  }
  if (ReadUnaligned32(Data + DEBUGGER_BLOCK_SIGNATURE_OFFSET) != DEBUGGER_CONTROL_BLOCK_SIGNATURE) {
    return FALSE;
  }
  UINT16 BufferSize = ReadUnaligned16(Data + DEBUGGER_BLOCK_BUFFER_SIZE_OFFSET);
  if (BufferSize == 0 || (UINT64)DEBUGGER_BLOCK_TEXT_AREA_OFFSET + BufferSize > Request.Size) {
    return FALSE;
  }
  *Block = Data;
  return TRUE;
}

void SignalDebuggerPrint(UINT64 Address, UINTN Length) {
  // The debugger sees 32-bit addresses only.
  DebuggerPrintSignal((UINT32)Address, (UINT32)Length);
}

void DebuggerBufferedWrite(const UINT8 *Text, UINTN Length, UINT8 *Block) {
  if (Block == nullptr || Text == nullptr) {
    return;
  }
  // The first two bytes of the text; bytes past a shorter text go out as 0
  // rather than whatever follows it in memory.
  UINT8 Head[2] = {Length > 0 ? Text[0] : (UINT8)0, Length > 1 ? Text[1] : (UINT8)0};
  IoWriteWidth(WIDTH_CODE_2_BYTES, DEBUGGER_BUFFERED_WRITE_PORT, Head, nullptr);

  UINT8 *TextArea = Block + DEBUGGER_BLOCK_TEXT_AREA_OFFSET;
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT16 BufferSize = ReadUnaligned16(Block + DEBUGGER_BLOCK_BUFFER_SIZE_OFFSET);
    UINT16 BufferUsed = ReadUnaligned16(Block + DEBUGGER_BLOCK_BUFFER_USED_OFFSET);
    if (BufferUsed >= BufferSize) {
      SignalDebuggerPrint((UINT64)(UINTN)TextArea, BufferSize);
      BufferUsed = 0;
    }
    TextArea[BufferUsed] = Text[Index];
    WriteUnaligned16(Block + DEBUGGER_BLOCK_BUFFER_USED_OFFSET, (UINT16)(BufferUsed + 1));
  }
}

static BOOLEAN DebuggerIsSupported(void) {
  if (DebuggerOutputEnable == 0) {
    return FALSE;
  }
  if (DebugPrintEnable == 1) {
    return TRUE;
  }
  // An earlier phase already pointed the breakpoint at the signal port.
  return ReadDr2() == DEBUGGER_SIGNAL_PORT;
}

static void DebuggerInitialize(void) {
  if (!DebuggerIsSupported()) {
    return;
  }
  if (IsDebuggerArmed()) {
    return;
  }
  (void)MsrSetBits(DEBUGGER_ENABLE_MSR, DEBUGGER_ENABLE_MSR_BIT);
  (void)WriteDr2(DEBUGGER_SIGNAL_PORT);
  // The whole register: every other breakpoint is left disabled.
  (void)WriteDr7(DEBUGGER_DR7_VALUE);
  (void)WriteCr4(ReadCr4() | CR4_DEBUGGING_EXTENSIONS);
}

static void DebuggerAdjustFilter(UINT64 *Mask) {
  UINT8 *Block;
  if (LocateDebuggerControlBlock(&Block)) {
    *Mask = ReadUnaligned64(Block + DEBUGGER_BLOCK_FILTER_MASK_OFFSET);
  }
}

static void DebuggerWrite(const UINT8 *Text, UINTN Length) {
  if (!DebuggerIsSupported()) {
    return;
  }
  UINT8 *Block;
  if (!LocateDebuggerControlBlock(&Block)) {
    SignalDebuggerPrint((UINT64)(UINTN)Text, Length);
    return;
  }
  if (Block[DEBUGGER_BLOCK_PRINT_ENABLE_OFFSET] != 1) {
    return;
  }
  if (Block[DEBUGGER_BLOCK_BUFFERED_MODE_OFFSET] == 1) {
    DebuggerBufferedWrite(Text, Length, Block);
  } else {
    SignalDebuggerPrint((UINT64)(UINTN)Text, Length);
  }
}

const DEBUG_OUTPUT_BACKEND DebuggerBackend = {
    DebuggerIsSupported,
    DebuggerInitialize,
    DebuggerAdjustFilter,
    DebuggerWrite,
};
