// Debug print: one formatting per message, fanned out to the output back ends.
#ifndef DEBUG_PRINT_H_
#define DEBUG_PRINT_H_

#include "Format.h"

// The five module settings. In the image they are fixed when it is built; in a
// host build the host may set them before the entry point runs.
extern "C" {
extern UINT64 DebugMarkerPort;
extern UINT64 DebugFilterMask;
extern UINT8 DebuggerOutputEnable;
extern UINT8 DebugPrintEnable;
extern UINT64 DebugSerialBase;

void DebugPrint(UINT64 Level, const CHAR8 *Format, ...);
void DebugVPrint(UINT64 Level, const CHAR8 *Format, BASE_LIST Arguments);
EFI_STATUS InitializeDebugBackends(void);
}

#define DEBUG_LEVEL_S3LIB 0x0004000000000000ULL

#endif  // DEBUG_PRINT_H_
