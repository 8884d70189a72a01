// The engine's single pass over the format: literal characters are copied,
// line ends rewritten, and each directive parsed and handed to its conversion.
#include "format/FormatConversions.h"

// The characters that end a literal run: NUL, line feed, carriage return and
// the percent sign, all at or below 0x25, as bits of one mask.
#define SPECIAL_CHARACTER_MASK ((1ULL << '\0') | (1ULL << '\n') | (1ULL << '\r') | (1ULL << '%'))

static inline bool IsSpecial(CHAR8 Character) {
  return (UINT8)Character <= (UINT8)'%' && ((SPECIAL_CHARACTER_MASK >> (UINT8)Character) & 1) != 0;
}

// Carries out the directive whose percent sign lies just before Format;
// returns where the walk goes on (the format's NUL when the directive ran into it).
static const CHAR8 *ConvertDirective(FORMAT_OUTPUT *Output, const CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  FORMAT_DIRECTIVE Directive;
  const CHAR8 *Conversion = ParseDirective(Format, &Directive, Arguments);
  switch (Directive.Conversion) {
    case '\0':
      // Only the blanks of a set width; the NUL then ends the format.
      if (Directive.WidthSet) {
        PutRepeated(Output, Directive.Width, ' ');
      }
      return Conversion;
    case '\n':
    case '\r':
      return ConvertLineEnd(Output, &Directive, Conversion);
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      ConvertNumber(Output, &Directive, TakeArgument(Arguments));
      break;
    case 'c':
      ConvertCharacter(Output, &Directive, TakeArgument(Arguments));
      break;
    case 's':
    case 'S':
      ConvertWideString(Output, &Directive, (const UINT8 *)(UINTN)TakeArgument(Arguments));
      break;
    case 'a':
      ConvertAsciiString(Output, &Directive, (const CHAR8 *)(UINTN)TakeArgument(Arguments));
      break;
    case 'g':
      ConvertGuid(Output, &Directive, (const UINT8 *)(UINTN)TakeArgument(Arguments));
      break;
    case 't':
      ConvertTime(Output, &Directive, (const UINT8 *)(UINTN)TakeArgument(Arguments));
      break;
    case 'r':
      ConvertStatus(Output, &Directive, TakeArgument(Arguments));
      break;
    default:
      // Any other character, a second percent sign included, prints itself.
      ConvertText(Output, &Directive, Conversion, 1, 1);
      break;
  }
  return Conversion + 1;
}

UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0 || BufferSize > FORMAT_MAX_BUFFER_SIZE) {
    return 0;
  }
  if (BoundedStringLength(Format) > FORMAT_MAX_STRING_LENGTH) {
    return 0;
  }

  FORMAT_OUTPUT Output = {Buffer, Buffer + BufferSize - 1};
  FORMAT_ARGUMENTS Slots = {Arguments, 0};

  for (;;) {
    // A run of literal characters, four per room test while the room lasts.
    CHAR8 *Position = Output.Position;
    INTN Room = Output.End - Position;
    INTN Index = 0;
    CHAR8 Character = 0;
    for (;;) {
      if (Index + 4 <= Room) {
        Character = Format[Index];
        if (IsSpecial(Character)) break;
        Position[Index] = Character;
        Character = Format[Index + 1];
        if (IsSpecial(Character)) { Index += 1; break; }
        Position[Index + 1] = Character;
        Character = Format[Index + 2];
        if (IsSpecial(Character)) { Index += 2; break; }
        Position[Index + 2] = Character;
        Character = Format[Index + 3];
        if (IsSpecial(Character)) { Index += 3; break; }
        Position[Index + 3] = Character;
        Index += 4;
        continue;
      }
      if (Index == Room) break;
      Character = Format[Index];
      if (IsSpecial(Character)) break;
      Position[Index] = Character;
      Index++;
    }
    Format += Index;
    Output.Position = Position + Index;
    if (Index == Room || Character == '\0') {
      break;
    }
    if (Character == '%') {
      Format = ConvertDirective(&Output, Format + 1, &Slots);
      continue;
    }
    // A line end outside a directive: "\r\n" for a line feed (using up a
    // carriage return after it) and for carriage return, line feed; "\r" for a
    // carriage return alone.
    CHAR8 Next = Format[1];
    PutCharacter(&Output, '\r');
    if (Character == '\n' || Next == '\n') {
      PutCharacter(&Output, '\n');
      Format += (Next == '\n' || Next == '\r') && Next != Character ? 2 : 1;
    } else {
      Format++;
    }
  }
  *Output.Position = '\0';
  return (UINTN)(Output.Position - Buffer);
}
