// FormatToBuffer with the arguments after the format, gathered into slots.
#include <stdarg.h>

#include "format/Format.h"

UINTN PrintToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  UINT64 Slots[FORMAT_MAX_ARGUMENTS];
  UINTN Count = CountFormatArguments(Format);
  // More arguments than can be gathered: refused like any other bad call.
  if (Count > FORMAT_MAX_ARGUMENTS) {
    return 0;
  }
  va_list Marker;
  va_start(Marker, Format);
  for (UINTN Index = 0; Index < Count; Index++) {
    Slots[Index] = va_arg(Marker, UINT64);
  }
  va_end(Marker);
  return FormatToBuffer(Buffer, BufferSize, Format, Slots);
}
