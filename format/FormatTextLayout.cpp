// The layouts that go through the bounded writer: a text (blanks of the width
// and of the precision, the text, the blanks of a left-justified width) and a
// number's field that the end cuts.
#include "format/FormatConversions.h"

// The text is 8-bit characters, or with Wide 16-bit ones stored as their low
// bytes; inline in each caller, so that each is one layout of its own kind.
__attribute__((always_inline)) static inline CHAR8 *LayOutText(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const void *Text,
                         UINT64 Length, UINT64 DefaultMinimum, BOOLEAN Wide) {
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
  Position = Wide ? PutNarrowed(Position, End, (const UINT8 *)Text, Length)
                  : PutCharacters(Position, End, (const CHAR8 *)Text, Length);
  return Left ? PutRepeated(Position, End, Blanks, ' ') : Position;
}

[[gnu::aligned(64)]] CHAR8 *ConvertText(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive,
                                        const CHAR8 *Text, UINT64 Length, UINT64 DefaultMinimum) {
  return LayOutText(Position, End, Directive, Text, Length, DefaultMinimum, FALSE);
}

CHAR8 *ConvertWideText(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Text,
                       UINT64 Length) {
  return LayOutText(Position, End, Directive, Text, Length, 0, TRUE);
}

CHAR8 *PutNumberField(CHAR8 *Position, CHAR8 *End, UINT64 LeadingBlanks, CHAR8 Prefix, UINT64 Zeros, const CHAR8 *Digits,
                      UINT64 DigitCount, UINT64 TrailingBlanks) {
  Position = PutRepeated(Position, End, LeadingBlanks, ' ');
  if (Prefix != 0) {
    Position = PutRepeated(Position, End, 1, Prefix);
  }
  Position = PutRepeated(Position, End, Zeros, '0');
  Position = PutCharacters(Position, End, Digits, DigitCount);
  return PutRepeated(Position, End, TrailingBlanks, ' ');
}
