// UART back end: a 16550 at DebugSerialBase, one character at a time, each
// line feed preceded by a carriage return. The UART is used as the earlier
// phase left it (rate, line format and FIFO are not touched).
#include "debug_print/DebugPrint.h"
#include "halt/HaltCode.h"

// Highest DebugSerialBase that is an I/O port; above it the UART is memory
// mapped with its registers 4 bytes apart.
static const UINT64 UART_IO_BASE_LIMIT = 0xFFFF;
static const UINT64 UART_IO_LINE_STATUS_OFFSET = 5;
static const UINT64 UART_MMIO_LINE_STATUS_OFFSET = 5 * 4;
static const UINT8 UART_LSR_TRANSMIT_HOLDING_EMPTY = 0x20;
static const UINT32 UART_READY_POLLS = 2000;

static UINT8 ReadUartLineStatus(void) {
  UINT8 Status = 0;
  if (DebugSerialBase <= UART_IO_BASE_LIMIT) {
    IoReadWidth(WIDTH_CODE_1_BYTE, (UINT16)(DebugSerialBase + UART_IO_LINE_STATUS_OFFSET), &Status, nullptr);
  } else {
    MemReadWidth(WIDTH_CODE_1_BYTE, DebugSerialBase + UART_MMIO_LINE_STATUS_OFFSET, &Status, nullptr);
  }
  return Status;
}

BOOLEAN UartPutChar(UINT8 Character) {
  BOOLEAN Ready = FALSE;
  for (UINT32 Poll = 0; Poll < UART_READY_POLLS; Poll++) {
    if ((ReadUartLineStatus() & UART_LSR_TRANSMIT_HOLDING_EMPTY) != 0) {
      Ready = TRUE;
      break;
    }
  }
  if (!Ready) {
    return FALSE;
  }
  if (DebugSerialBase <= UART_IO_BASE_LIMIT) {
    IoWriteWidth(WIDTH_CODE_1_BYTE, (UINT16)DebugSerialBase, &Character, nullptr);
  } else {
    MemWriteWidth(WIDTH_CODE_1_BYTE, DebugSerialBase, &Character, nullptr);
  }
  return TRUE;
}

static BOOLEAN UartIsSupported(void) { return DebugPrintEnable != 0; }

static void UartInitialize(void) {}

static void UartAdjustFilter(UINT64 *Mask) {}

static void UartWrite(const UINT8 *Text, UINTN Length) {
  // A dropped character does not stop the rest of the message.
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Text[Index] == '\n') {
      (void)UartPutChar('\r');
    }
    (void)UartPutChar(Text[Index]);
  }
}

const DEBUG_OUTPUT_BACKEND UartBackend = {
    UartIsSupported,
    UartInitialize,
    UartAdjustFilter,
    UartWrite,
};
