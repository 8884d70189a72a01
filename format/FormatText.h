// Texts of 8-bit characters: %a, %c, the line ends and the blanks of a
// directive the format ends inside. Inline: the walk's
// positions stay in registers.
#ifndef FORMAT_TEXT_H_
#define FORMAT_TEXT_H_

#include "format/FormatConversions.h"

// The characters of String before its NUL, at most Limit of them. Never
// reads past the NUL: every character is tested before the next one is read.
static inline UINT64 ScanText(const CHAR8 *String, UINT64 Limit) {
  UINT64 Length = 0;
  while (Length + 8 <= Limit) {
    const CHAR8 *At = String + Length;
    if (At[0] == '\0') return Length;
    if (At[1] == '\0') return Length + 1;
    if (At[2] == '\0') return Length + 2;
    if (At[3] == '\0') return Length + 3;
    if (At[4] == '\0') return Length + 4;
    if (At[5] == '\0') return Length + 5;
    if (At[6] == '\0') return Length + 6;
    if (At[7] == '\0') return Length + 7;
    Length += 8;
  }
  while (Length < Limit && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

// %a: a NUL-terminated 8-bit string, or its null text.
static inline CHAR8 *ConvertAsciiString(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive,
                                        const CHAR8 *String) {
  if (String == nullptr) {
    return ConvertText(Position, End, Directive, gFormatNullString, FORMAT_NULL_STRING_LENGTH, 0);
  }
  // Without a precision, a text longer than both the room left and the width
  // prints exactly like one of that length, so the scan stops there instead
  // of reading the whole string.
  UINT64 Room = RoomLeft(Position, End);
  UINT32 Flags = Directive->Flags;
  if (Flags == 0) {
    UINT64 Length = ScanText(String, Room);
    StoreCharacters(Position, String, (UINTN)Length);
    return Position + Length;
  }
  UINT64 Limit = Directive->Precision;
  if ((Flags & FORMAT_PRECISION_SET) == 0) {
    UINT64 Width = (Flags & FORMAT_WIDTH_SET) != 0 ? Directive->Width : 0;
    Limit = Room > Width ? Room : Width;
  }
  return ConvertText(Position, End, Directive, String, ScanText(String, Limit), 0);
}

// %c: the low 16 bits of the slot as a text of one character; the character 0
// is its own terminator.
static inline CHAR8 *ConvertCharacter(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, UINT64 Value) {
  UINT16 Character = (UINT16)Value;
  CHAR8 Text = (CHAR8)Character;
  return ConvertText(Position, End, Directive, &Text, Character != 0 ? 1 : 0, 1);
}

// A format that ends inside a directive: only the blanks of a set width.
static inline CHAR8 *ConvertEndInside(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive) {
  if ((Directive->Flags & FORMAT_WIDTH_SET) == 0) {
    return Position;
  }
  return PutRepeated(Position, End, Directive->Width, ' ');
}

static const CHAR8 mCarriageReturnLineFeed[] = "\r\n";

// A line end of the format, in a directive (after its percent sign and
// flags) or standing alone (as the text of mPlainDirective): a line feed, or
// a carriage return followed by a line feed, prints "\r\n", a carriage
// return alone prints "\r"; a line feed followed by a carriage return, and a
// carriage return followed by a line feed, use up both. *Next is the format
// character after the line end.
static inline CHAR8 *ConvertLineEnd(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive,
                                    const CHAR8 *LineEnd, const CHAR8 **Next) {
  CHAR8 Following = LineEnd[1];
  // The common one first: a line feed alone, without flags, with room for both characters.
  if (LineEnd[0] == '\n' && Following != '\r' && Directive->Flags == 0 && RoomLeft(Position, End) >= 2) {
    *Next = LineEnd + 1;
    StoreBytes16(Position, LoadBytes16(mCarriageReturnLineFeed));
    return Position + 2;
  }
  UINT64 Length = 2;
  UINTN Used = 1;
  if (LineEnd[0] == '\n') {
    Used = Following == '\r' ? 2 : 1;
  } else if (Following == '\n') {
    Used = 2;
  } else {
    Length = 1;
  }
  *Next = LineEnd + Used;
  // Without flags the text is laid out as it stands.
  if (Directive->Flags == 0) {
    return PutCharacters(Position, End, mCarriageReturnLineFeed, Length);
  }
  return ConvertText(Position, End, Directive, mCarriageReturnLineFeed, Length, 1);
}

#endif  // FORMAT_TEXT_H_
