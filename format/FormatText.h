// Texts of 8-bit characters: %a, %c and the line ends. Inline: the walk's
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
    CopyWords(Position, String, (UINTN)Length);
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

static const CHAR8 mCarriageReturnLineFeed[] = "\r\n";

// The line end at LineEnd, a line feed or carriage return: 2 for "\r\n" (a
// line feed, or a carriage return followed by a line feed), 1 for "\r".
// *Used is the number of format characters it takes.
static inline UINT64 LineEndLength(const CHAR8 *LineEnd, UINTN *Used) {
  CHAR8 Next = LineEnd[1];
  if (LineEnd[0] == '\n') {
    *Used = Next == '\r' ? 2 : 1;
    return 2;
  }
  *Used = Next == '\n' ? 2 : 1;
  return Next == '\n' ? 2 : 1;
}

#endif  // FORMAT_TEXT_H_
