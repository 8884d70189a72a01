// Marker port back end: the text as bytes on one I/O port between a start and
// an end marker, so a port capture can cut the stream into messages.
#include "debug_print/DebugPrint.h"
#include "halt/HaltCode.h"

// "_STR" and "_END" read from the most significant byte down.
static const UINT32 MARKER_START = 0x5F535452U;
static const UINT32 MARKER_END = 0x5F454E44U;

static BOOLEAN MarkerPortIsSupported(void) { return DebugPrintEnable != 0; }

static void MarkerPortInitialize(void) {}

static void MarkerPortAdjustFilter(UINT64 *Mask) {}

static void MarkerPortWrite(const UINT8 *Text, UINTN Length) {
  UINT16 Port = (UINT16)DebugMarkerPort;
  IoWriteWidth(WIDTH_CODE_4_BYTES, Port, &MARKER_START, nullptr);
  for (UINTN Index = 0; Index < Length; Index++) {
    IoWriteWidth(WIDTH_CODE_1_BYTE, Port, &Text[Index], nullptr);
  }
  IoWriteWidth(WIDTH_CODE_4_BYTES, Port, &MARKER_END, nullptr);
}

const DEBUG_OUTPUT_BACKEND MarkerPortBackend = {
    MarkerPortIsSupported,
    MarkerPortInitialize,
    MarkerPortAdjustFilter,
    MarkerPortWrite,
};
