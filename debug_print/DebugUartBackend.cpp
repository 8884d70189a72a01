// UART back end: a 16550 at DebugSerialBase, one character at a time, each
// line feed preceded by a carriage return. The UART is used as the earlier
// phase left it (rate, line format and FIFO are not touched).
#include "debug_print/DebugPrint.h"
#include "debug_print/Uart16550.h"
#include "halt/HaltCode.h"

static const UINT32 UART_READY_POLLS = 2000;

// The UART's two registers this back end uses, and how they are reached: as
// I/O ports or as memory.
typedef struct {
  void (*Read)(UINT64 Address, UINT8 *Value);
  void (*Write)(UINT64 Address, const UINT8 *Value);
  UINT64 Transmit;
  UINT64 LineStatus;
} UART_REGISTERS;

// A port is the low 16 bits of the address.
static void UartPortRead(UINT64 Address, UINT8 *Value) {
  IoReadWidth(WIDTH_CODE_1_BYTE, (UINT16)Address, Value, nullptr);
}
static void UartPortWrite(UINT64 Address, const UINT8 *Value) {
  IoWriteWidth(WIDTH_CODE_1_BYTE, (UINT16)Address, Value, nullptr);
}
static void UartMemoryRead(UINT64 Address, UINT8 *Value) { MemReadWidth(WIDTH_CODE_1_BYTE, Address, Value, nullptr); }
static void UartMemoryWrite(UINT64 Address, const UINT8 *Value) {
  MemWriteWidth(WIDTH_CODE_1_BYTE, Address, Value, nullptr);
}

// Set when the back end starts, from DebugSerialBase, which the image fixes.
static UART_REGISTERS mUartRegisters;

static void UartInitialize(void);

BOOLEAN UartPutChar(UINT8 Character) {
  // A character sent before start-up starts the back end first.
  if (mUartRegisters.Read == nullptr) {
    UartInitialize();
  }
  BOOLEAN Ready = FALSE;
  for (UINT32 Poll = 0; Poll < UART_READY_POLLS; Poll++) {
    UINT8 Status = 0;
    mUartRegisters.Read(mUartRegisters.LineStatus, &Status);
    if ((Status & UART_LSR_TRANSMIT_HOLDING_EMPTY) != 0) {
      Ready = TRUE;
      break;
    }
  }
  if (!Ready) {
    return FALSE;
  }
  mUartRegisters.Write(mUartRegisters.Transmit, &Character);
  return TRUE;
}

static BOOLEAN UartIsSupported(void) { return DebugPrintEnable != 0; }

// Chooses between ports and memory once; touches no register.
static void UartInitialize(void) {
  const BOOLEAN Ports = DebugSerialBase <= UART_IO_BASE_LIMIT;
  const UINT64 Stride = Ports ? 1 : UART_MMIO_REGISTER_STRIDE;
  mUartRegisters.Read = Ports ? UartPortRead : UartMemoryRead;
  mUartRegisters.Write = Ports ? UartPortWrite : UartMemoryWrite;
  mUartRegisters.Transmit = DebugSerialBase + UART_TRANSMIT_REGISTER * Stride;
  mUartRegisters.LineStatus = DebugSerialBase + UART_LINE_STATUS_REGISTER * Stride;
}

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
