// PLACEHOLDER until debug print lands: delete this file then.
#include "DebugPrint.h"
UINT64 DebugMarkerPort = 0x80;
UINT64 DebugFilterMask = 0x100401008A300408ULL;
UINT8 DebuggerOutputEnable = 1;
UINT8 DebugPrintEnable = 0;
UINT64 DebugSerialBase = 0x3F8;
void DebugPrint(UINT64, const CHAR8 *, ...) {}
void DebugVPrint(UINT64, const CHAR8 *, BASE_LIST) {}
EFI_STATUS InitializeDebugBackends(void) { return EFI_SUCCESS; }
