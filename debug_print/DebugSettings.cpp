// The five debug module settings. The image build chooses them with -D; the
// defaults below keep debug print silent. A host build may overwrite the
// variables in a loaded image before the entry point runs.
#include "debug_print/DebugPrint.h"
#include "debug_print/Uart16550.h"

#ifndef DEBUG_MARKER_PORT_SETTING
#define DEBUG_MARKER_PORT_SETTING 0x80
#endif
#ifndef DEBUG_FILTER_MASK_SETTING
#define DEBUG_FILTER_MASK_SETTING 0x100401008A300408ULL
#endif
#ifndef DEBUGGER_OUTPUT_ENABLE_SETTING
#define DEBUGGER_OUTPUT_ENABLE_SETTING 1
#endif
#ifndef DEBUG_PRINT_ENABLE_SETTING
#define DEBUG_PRINT_ENABLE_SETTING 0
#endif
#ifndef DEBUG_SERIAL_BASE_SETTING
#define DEBUG_SERIAL_BASE_SETTING UART_LEGACY_BASE
#endif

UINT64 DebugMarkerPort = DEBUG_MARKER_PORT_SETTING;
UINT64 DebugFilterMask = DEBUG_FILTER_MASK_SETTING;
UINT8 DebuggerOutputEnable = DEBUGGER_OUTPUT_ENABLE_SETTING;
UINT8 DebugPrintEnable = DEBUG_PRINT_ENABLE_SETTING;
UINT64 DebugSerialBase = DEBUG_SERIAL_BASE_SETTING;
