// %s and %S: 16-bit strings, read a byte pair at a time (a caller's string
// need not be aligned), each character stored as its low 8 bits.
#include "format/FormatConversions.h"

CHAR8 *ConvertWideString(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *String) {
  if (String == nullptr) {
    return ConvertText(Position, End, Directive, gFormatNullString, FORMAT_NULL_STRING_LENGTH, 0);
  }
  // As for %a: without a precision the scan stops at the room left or the width.
  UINT32 Flags = Directive->Flags;
  UINT64 Room = RoomLeft(Position, End);
  UINT64 Limit = Directive->Precision;
  if ((Flags & FORMAT_PRECISION_SET) == 0) {
    UINT64 Width = (Flags & FORMAT_WIDTH_SET) != 0 ? Directive->Width : 0;
    Limit = Room > Width ? Room : Width;
  }
  UINT64 Length = 0;
  while (Length < Limit && ReadUnaligned16(String + 2 * Length) != 0) {
    Length++;
  }
  // The length is at most a set precision, so the layout cuts nothing.
  return ConvertWideText(Position, End, Directive, String, Length);
}
