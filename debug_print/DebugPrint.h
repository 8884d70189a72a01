// Debug print: one formatting per message, fanned out to the output back ends.
#ifndef DEBUG_PRINT_H_
#define DEBUG_PRINT_H_

#include "format/Format.h"

// One output back end: four operations, asked and called by the dispatcher in
// this order.
typedef struct {
  BOOLEAN (*IsSupported)(void);
  void (*Initialize)(void);
  // The mask arrives set to DebugFilterMask; the back end may replace it.
  void (*AdjustFilter)(UINT64 *Mask);
  // Length bytes of formatted text, without the terminating NUL.
  void (*Write)(const UINT8 *Text, UINTN Length);
} DEBUG_OUTPUT_BACKEND;

// A null-terminated list of back ends.
typedef const DEBUG_OUTPUT_BACKEND *const *DEBUG_BACKEND_LIST;

// The control block shared with the hardware debugger: heap buffer 0xA014.
// Offsets from the start of the buffer's data; fields are little-endian.
#define DEBUGGER_CONTROL_BLOCK_HANDLE     0xA014U
#define DEBUGGER_CONTROL_BLOCK_SIGNATURE  0xDB1099CCU
#define DEBUGGER_BLOCK_SIGNATURE_OFFSET   0x00
#define DEBUGGER_BLOCK_BUFFER_SIZE_OFFSET 0x06
#define DEBUGGER_BLOCK_BUFFER_USED_OFFSET 0x08
#define DEBUGGER_BLOCK_PRINT_ENABLE_OFFSET 0x0A
#define DEBUGGER_BLOCK_BUFFERED_MODE_OFFSET 0x12
#define DEBUGGER_BLOCK_FILTER_MASK_OFFSET 0x18
#define DEBUGGER_BLOCK_TEXT_AREA_OFFSET   0x201

// Size of the buffer that every message is formatted into, NUL included.
#define DEBUG_MESSAGE_BUFFER_SIZE 512

extern "C" {
// The five module settings. In the image they are fixed when it is built; in a
// host build the host may set them before the entry point runs.
extern UINT64 DebugMarkerPort;
extern UINT64 DebugFilterMask;
extern UINT8 DebuggerOutputEnable;
extern UINT8 DebugPrintEnable;
extern UINT64 DebugSerialBase;

void DebugPrint(UINT64 Level, const CHAR8 *Format, ...);
void DebugVPrint(UINT64 Level, const CHAR8 *Format, BASE_LIST Arguments);
EFI_STATUS InitializeDebugBackends(void);
void GetDebugBackendTable(DEBUG_BACKEND_LIST *Table);
// Asks every back end of the list, without stopping at the first yes.
BOOLEAN AnyDebugBackendSupported(DEBUG_BACKEND_LIST Backends);

extern const DEBUG_OUTPUT_BACKEND MarkerPortBackend;
extern const DEBUG_OUTPUT_BACKEND DebuggerBackend;
extern const DEBUG_OUTPUT_BACKEND UartBackend;
extern const DEBUG_OUTPUT_BACKEND RawUartBackend;

// The hardware debugger's side.
BOOLEAN IsDebuggerArmed(void);
// TRUE and the block's address when a well-formed control block exists.
BOOLEAN LocateDebuggerControlBlock(UINT8 **Block);
void SignalDebuggerPrint(UINT64 Address, UINTN Length);
void DebuggerBufferedWrite(const UINT8 *Text, UINTN Length, UINT8 *Block);

// The UART of DebugSerialBase: FALSE when the character was dropped.
BOOLEAN UartPutChar(UINT8 Character);
// The UART at 0x3F8 in bursts; returns Length, or 0 when nothing or not all was sent.
UINTN RawUartWrite(const UINT8 *Text, UINTN Length);
}

#define DEBUG_LEVEL_S3LIB 0x0004000000000000ULL

#endif  // DEBUG_PRINT_H_
