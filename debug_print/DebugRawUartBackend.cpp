// Raw UART back end: the legacy first serial port at fixed ports, in bursts of
// up to 16 bytes per transmitter-empty wait (the depth of a 16550 FIFO).
#include "debug_print/DebugPrint.h"
#include "debug_print/Uart16550.h"
#include "halt/HaltCode.h"

static const UINT16 RAW_UART_DATA_PORT = UART_LEGACY_BASE + UART_TRANSMIT_REGISTER;
static const UINT16 RAW_UART_LINE_STATUS_PORT = UART_LEGACY_BASE + UART_LINE_STATUS_REGISTER;
static const UINT32 RAW_UART_READY_POLLS = 65535;
static const UINTN RAW_UART_BURST = UART_FIFO_DEPTH;

// TRUE as soon as the line status has every bit of Bits set.
static BOOLEAN WaitForRawUartStatus(UINT8 Bits) {
  for (UINT32 Poll = 0; Poll < RAW_UART_READY_POLLS; Poll++) {
    UINT8 Status = 0;
    IoReadWidth(WIDTH_CODE_1_BYTE, RAW_UART_LINE_STATUS_PORT, &Status, nullptr);
    if ((Status & Bits) == Bits) {
      return TRUE;
    }
  }
  return FALSE;
}

UINTN RawUartWrite(const UINT8 *Text, UINTN Length) {
  if (Text == nullptr) {
    return 0;
  }
  if (Length == 0) {
    // An empty message waits for the line to go idle and sends nothing.
    (void)WaitForRawUartStatus(UART_LSR_TRANSMIT_HOLDING_EMPTY | UART_LSR_TRANSMITTER_EMPTY);
    return 0;
  }

  UINTN Sent = 0;
  while (Sent < Length) {
    if (!WaitForRawUartStatus(UART_LSR_TRANSMITTER_EMPTY)) {
      return 0;
    }
    for (UINTN Burst = 0; Burst < RAW_UART_BURST && Sent < Length; Burst++, Sent++) {
      IoWriteWidth(WIDTH_CODE_1_BYTE, RAW_UART_DATA_PORT, &Text[Sent], nullptr);
    }
  }
  return Length;
}

static BOOLEAN RawUartIsSupported(void) { return TRUE; }

static void RawUartInitialize(void) {}

static void RawUartAdjustFilter(UINT64 *Mask) {}

static void RawUartBackendWrite(const UINT8 *Text, UINTN Length) { (void)RawUartWrite(Text, Length); }

const DEBUG_OUTPUT_BACKEND RawUartBackend = {
    RawUartIsSupported,
    RawUartInitialize,
    RawUartAdjustFilter,
    RawUartBackendWrite,
};
