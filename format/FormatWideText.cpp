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
  // The layout of ConvertText, with the characters narrowed on the way.
  UINT64 Minimum = (Flags & FORMAT_PRECISION_SET) != 0 ? Directive->Precision : 0;
  if (Minimum < Length) {
    Minimum = Length;
  }
  UINT64 Blanks = (Flags & FORMAT_WIDTH_SET) != 0 ? CountBeyond(Directive->Width, Minimum) : 0;
  BOOLEAN Left = (Flags & FORMAT_LEFT_JUSTIFY) != 0;
  Position = PutRepeated(Position, End, (Left ? 0 : Blanks) + (Minimum - Length), ' ');
  UINT64 Stored = Length < RoomLeft(Position, End) ? Length : RoomLeft(Position, End);
  for (UINT64 Index = 0; Index < Stored; Index++) {
    Position[Index] = (CHAR8)String[2 * Index];
  }
  Position += Stored;
  return Left ? PutRepeated(Position, End, Blanks, ' ') : Position;
}
