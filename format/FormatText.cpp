// Texts: %a %s %S %c, line ends and the one-character texts. A set precision
// cuts a longer text and puts blanks in front of a shorter one.
#include "include/ByteAccess.h"
#include "format/FormatConversions.h"

static const CHAR8 mNullString[] = "<null string>";

// How far a text's length needs to be known. Without a precision, a text
// longer than both the room left and the width prints exactly like one of
// that length, so the scan stops there instead of reading the whole string.
static inline UINT64 LengthLimit(const FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive) {
  if (Directive->PrecisionSet) {
    return Directive->Precision;
  }
  UINT64 Room = (UINT64)(Output->End - Output->Position);
  UINT64 Width = Directive->WidthSet ? Directive->Width : 0;
  return Room > Width ? Room : Width;
}

// The blanks before a text of Length characters; returns the minimum that the
// blanks after it are measured against.
static inline UINT64 PadBefore(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, INTN Length,
                               INTN DefaultMinimum) {
  UINT64 Minimum = Directive->PrecisionSet ? Directive->Precision : (UINT64)DefaultMinimum;
  if (Minimum < (UINT64)Length) {
    Minimum = (UINT64)Length;
  }
  if (Directive->WidthSet && !Directive->LeftJustify) {
    PutRepeated(Output, CountBeyond(Directive->Width, Minimum), ' ');
  }
  PutRepeated(Output, Minimum - (UINT64)Length, ' ');
  return Minimum;
}

static inline void PadAfter(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, UINT64 Minimum) {
  if (Directive->WidthSet && Directive->LeftJustify) {
    PutRepeated(Output, CountBeyond(Directive->Width, Minimum), ' ');
  }
}

void ConvertText(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *Text, INTN Length,
                 INTN DefaultMinimum) {
  if (Directive->PrecisionSet && (UINT64)Length > Directive->Precision) {
    Length = (INTN)Directive->Precision;
  }
  UINT64 Minimum = PadBefore(Output, Directive, Length, DefaultMinimum);
  PutCharacters(Output, Text, Length);
  PadAfter(Output, Directive, Minimum);
}

void ConvertAsciiString(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *String) {
  if (String == nullptr) {
    ConvertText(Output, Directive, mNullString, sizeof(mNullString) - 1, 0);
    return;
  }
  UINT64 Limit = LengthLimit(Output, Directive);
  INTN Length = 0;
  while ((UINT64)Length < Limit && String[Length] != '\0') {
    Length++;
  }
  ConvertText(Output, Directive, String, Length, 0);
}

// 16-bit strings are read a byte at a time: a caller's string need not be aligned.
void ConvertWideString(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const UINT8 *String) {
  if (String == nullptr) {
    ConvertText(Output, Directive, mNullString, sizeof(mNullString) - 1, 0);
    return;
  }
  UINT64 Limit = LengthLimit(Output, Directive);
  INTN Length = 0;
  while ((UINT64)Length < Limit && ReadUnaligned16(String + 2 * Length) != 0) {
    Length++;
  }
  UINT64 Minimum = PadBefore(Output, Directive, Length, 0);
  INTN Room = Output->End - Output->Position;
  INTN Stored = Length < Room ? Length : Room;
  for (INTN Index = 0; Index < Stored; Index++) {
    Output->Position[Index] = (CHAR8)String[2 * Index];
  }
  Output->Position += Stored > 0 ? Stored : 0;
  PadAfter(Output, Directive, Minimum);
}

void ConvertCharacter(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, UINT64 Value) {
  // A text of one 16-bit character: the character 0 is its own terminator.
  UINT16 Character = (UINT16)Value;
  CHAR8 Text = (CHAR8)Character;
  ConvertText(Output, Directive, &Text, Character != 0 ? 1 : 0, 1);
}

const CHAR8 *ConvertLineEnd(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *LineEnd) {
  static const CHAR8 CarriageReturnLineFeed[] = "\r\n";
  INTN Length = 2;
  const CHAR8 *Next = LineEnd + 1;
  if (LineEnd[0] == '\n') {
    if (LineEnd[1] == '\r') {
      Next++;
    }
  } else if (LineEnd[1] == '\n') {
    Next++;
  } else {
    Length = 1;
  }
  ConvertText(Output, Directive, CarriageReturnLineFeed, Length, 1);
  return Next;
}
