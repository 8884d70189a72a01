// The dispatcher: formats a message once and hands it to every available back
// end whose filter shares a bit with the message's level.
#include "debug_print/DebugPrint.h"

static const DEBUG_OUTPUT_BACKEND *const DebugBackendTable[] = {
    &MarkerPortBackend,
    &DebuggerBackend,
    &UartBackend,
    &RawUartBackend,
    nullptr,
};

void GetDebugBackendTable(DEBUG_BACKEND_LIST *Table) { *Table = DebugBackendTable; }

BOOLEAN AnyDebugBackendSupported(DEBUG_BACKEND_LIST Backends) {
  BOOLEAN Any = FALSE;
  // Every back end is asked, even after a yes.
  for (UINT8 Index = 0; Backends[Index] != nullptr; Index++) {
    if (Backends[Index]->IsSupported()) {
      Any = TRUE;
    }
  }
  return Any;
}

void DebugVPrint(UINT64 Level, const CHAR8 *Format, BASE_LIST Arguments) {
  if (DebugPrintEnable == 0) {
    return;
  }

  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  UINTN Length = FormatToBuffer(Buffer, DEBUG_MESSAGE_BUFFER_SIZE, Format, Arguments);

  DEBUG_BACKEND_LIST Backends;
  GetDebugBackendTable(&Backends);
  if (!AnyDebugBackendSupported(Backends)) {
    return;
  }

  for (UINT8 Index = 0; Backends[Index] != nullptr; Index++) {
    const DEBUG_OUTPUT_BACKEND *Backend = Backends[Index];
    if (!Backend->IsSupported()) {
      continue;
    }
    // Each back end starts from the module's mask, not from the previous one's.
    UINT64 Mask = DebugFilterMask;
    Backend->AdjustFilter(&Mask);
    if ((Level & Mask) != 0) {
      Backend->Write((const UINT8 *)Buffer, Length);
    }
  }
}

void DebugPrint(UINT64 Level, const CHAR8 *Format, ...) {
  // Nothing to gather when debug print is off (DebugVPrint would drop the message).
  if (DebugPrintEnable == 0) {
    return;
  }
  // The format engine reads one 64-bit slot per argument; the format tells how
  // many there are.
  UINT64 Slots[FORMAT_MAX_ARGUMENTS];
  va_list Marker;
  va_start(Marker, Format);
  BOOLEAN Gathered = GatherFormatArguments(Format, Marker, Slots);
  va_end(Marker);
  // The engine would read past the gathered slots: such a message is dropped.
  if (Gathered) {
    DebugVPrint(Level, Format, Slots);
  }
}

EFI_STATUS InitializeDebugBackends(void) {
  DEBUG_BACKEND_LIST Backends;
  GetDebugBackendTable(&Backends);
  if (!AnyDebugBackendSupported(Backends)) {
    return EFI_SUCCESS;
  }
  for (UINT8 Index = 0; Backends[Index] != nullptr; Index++) {
    if (Backends[Index]->IsSupported()) {
      Backends[Index]->Initialize();
    }
  }
  return EFI_SUCCESS;
}
