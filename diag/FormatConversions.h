// The conversion families of the engine, one file each, and the layout of a
// text that they share. Each takes the output position and end and returns
// the new position.
#ifndef FORMAT_CONVERSIONS_H_
#define FORMAT_CONVERSIONS_H_

#include "FormatDirective.h"
#include "FormatWriter.h"

// Digits of a number cut at the end, and the nested texts of %g, %t and the
// %r fallback, are built here: at most 37 characters and a NUL.
#define FORMAT_SCRATCH_SIZE 38

// Lays out Length characters of Text as a text of this directive: a set
// precision cuts a longer text and puts blanks in front of a shorter one.
// DefaultMinimum is the minimum when no precision is set.
static inline CHAR8 *ConvertText(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const CHAR8 *Text,
                                 UINT64 Length, UINT64 DefaultMinimum) {
  UINT32 Flags = Directive->Flags;
  UINT64 Minimum = DefaultMinimum;
  if ((Flags & FORMAT_PRECISION_SET) != 0) {
    Minimum = Directive->Precision;
    if (Length > Minimum) {
      Length = Minimum;
    }
  }
  if (Minimum < Length) {
    Minimum = Length;
  }
  UINT64 Blanks = (Flags & FORMAT_WIDTH_SET) != 0 ? CountBeyond(Directive->Width, Minimum) : 0;
  BOOLEAN Left = (Flags & FORMAT_LEFT_JUSTIFY) != 0;
  // The blanks of the width and of the precision, in front of the text:
  // together at most the width or the precision.
  Position = PutRepeated(Position, End, (Left ? 0 : Blanks) + (Minimum - Length), ' ');
  Position = PutCharacters(Position, End, Text, Length);
  return Left ? PutRepeated(Position, End, Blanks, ' ') : Position;
}

// %s and %S: a NUL-terminated 16-bit string, each character stored as its low 8 bits.
CHAR8 *ConvertWideString(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *String);

// %g, %t and %r.
CHAR8 *ConvertGuid(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Guid);
CHAR8 *ConvertTime(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Time);
CHAR8 *ConvertStatus(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, EFI_STATUS Status);

// The name of a status value, or null when it has none.
const CHAR8 *StatusName(EFI_STATUS Status);

// "<null string>", the text of a null %s, %S or %a.
extern const CHAR8 gFormatNullString[];
#define FORMAT_NULL_STRING_LENGTH 13

#endif  // FORMAT_CONVERSIONS_H_
