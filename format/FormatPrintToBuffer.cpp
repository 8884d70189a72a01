// FormatToBuffer with the arguments after the format, gathered into slots.
#include "format/Format.h"

BOOLEAN GatherFormatArguments(const CHAR8 *Format, va_list Marker, UINT64 *Slots) {
  UINTN Count = CountFormatArguments(Format);
  // More arguments than can be gathered: the caller refuses the format.
  if (Count > FORMAT_MAX_ARGUMENTS) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Slots[Index] = va_arg(Marker, UINT64);
  }
  return TRUE;
}

UINTN PrintToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  UINT64 Slots[FORMAT_MAX_ARGUMENTS];
  va_list Marker;
  va_start(Marker, Format);
  BOOLEAN Gathered = GatherFormatArguments(Format, Marker, Slots);
  va_end(Marker);
  // A format that needs more arguments than can be gathered is refused like
  // any other bad call.
  return Gathered ? FormatToBuffer(Buffer, BufferSize, Format, Slots) : 0;
}
