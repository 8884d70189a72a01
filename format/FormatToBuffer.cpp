// The engine's walk over the format. A first pass measures the format (it must
// be refused, with nothing stored, when it is too long) and on the way notes
// where its special characters stand: percent signs, line feeds and carriage
// returns. The walk then copies each literal run between them a word at a
// time, rewrites the line ends and hands each directive to its conversion.
// The parser and the common conversions are inline here, so the output
// position and end stay in registers through the whole walk.
#include "format/FormatNumber.h"
#include "format/FormatText.h"

// The special characters the first pass notes, as offsets from the format's
// start. A format with more of them than fit is walked on from the last one
// noted by looking for the next one character by character.
#define FORMAT_MARK_CAPACITY 32

typedef struct {
  UINTN Count;  // all the special characters of the format, noted or not
  UINT32 Offset[FORMAT_MARK_CAPACITY];
} FORMAT_MARKS;

static inline bool IsMark(CHAR8 Character) { return Character == '%' || Character == '\n' || Character == '\r'; }

// 1 for the characters that stop the first pass: the NUL and the special ones.
struct FORMAT_STOPS {
  UINT8 Stop[256];
};
static constexpr FORMAT_STOPS MakeFormatStops() {
  FORMAT_STOPS Stops = {};
  Stops.Stop[(UINT8)'\0'] = 1;
  Stops.Stop[(UINT8)'%'] = 1;
  Stops.Stop[(UINT8)'\n'] = 1;
  Stops.Stop[(UINT8)'\r'] = 1;
  return Stops;
}
static constexpr FORMAT_STOPS mFormatStops = MakeFormatStops();

// Every character that stops the first pass is at most '%', so one compare
// of the character in memory lets the letters, digits and most punctuation
// through; of those at most '%', the blank (the common one) is let through
// by a second compare, the rest by the table.
static_assert('\0' <= '%' && '\n' <= '%' && '\r' <= '%', "the special characters lie at or below the percent sign");
static inline bool MayStop(UINT8 Character) { return __builtin_expect(Character <= '%', 0); }

// The format's length, or FORMAT_MAX_STRING_LENGTH + 1 when it is longer,
// with its special characters noted. Each character is tested before the
// next is read, so nothing past the NUL is read.
static inline UINTN ScanFormat(const CHAR8 *Format, FORMAT_MARKS *Marks) {
  const UINT8 *Text = (const UINT8 *)Format;
  UINTN Index = 0;
  UINTN Count = 0;
  for (;;) {
    for (; Index <= FORMAT_MAX_STRING_LENGTH + 1 - 8; Index += 8) {
      const UINT8 *At = Text + Index;
#define FORMAT_SCAN_STEP(Step)                     \
  if (MayStop(At[Step])) [[unlikely]] {           \
    asm("" ::: "memory");                          \
    if (At[Step] != ' ') {                         \
      Index += Step;                               \
      goto Stop;                                   \
    }                                              \
  }
      FORMAT_SCAN_STEP(0)
      FORMAT_SCAN_STEP(1)
      FORMAT_SCAN_STEP(2)
      FORMAT_SCAN_STEP(3)
      FORMAT_SCAN_STEP(4)
      FORMAT_SCAN_STEP(5)
      FORMAT_SCAN_STEP(6)
      FORMAT_SCAN_STEP(7)
#undef FORMAT_SCAN_STEP
    }
    for (;;) {
      if (Index == FORMAT_MAX_STRING_LENGTH + 1) {
        Marks->Count = Count;
        return FORMAT_MAX_STRING_LENGTH + 1;
      }
      if (MayStop(Text[Index]) && Text[Index] != ' ') {
        break;
      }
      Index++;
    }
  Stop:
    UINT8 Character = Text[Index];
    if (Character == '\0') {
      Marks->Count = Count;
      return Index;
    }
    if (mFormatStops.Stop[Character] != 0) {
      if (Count < FORMAT_MARK_CAPACITY) {
        Marks->Offset[Count] = (UINT32)Index;
      }
      Count++;
    }
    Index++;
  }
}

UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0 || BufferSize > FORMAT_MAX_BUFFER_SIZE) {
    return 0;
  }
  FORMAT_MARKS Marks;
  UINTN FormatLength = ScanFormat(Format, &Marks);
  if (FormatLength > FORMAT_MAX_STRING_LENGTH) {
    return 0;
  }
  const CHAR8 *FormatEnd = Format + FormatLength;
  const UINT32 *Mark = Marks.Offset;
  const UINT32 *MarksEnd = Marks.Offset + (Marks.Count < FORMAT_MARK_CAPACITY ? Marks.Count : FORMAT_MARK_CAPACITY);

  CHAR8 *Position = Buffer;
  CHAR8 *End = Buffer + BufferSize - 1;
  const CHAR8 *Cursor = Format;

  // The driver's usual message: plain text, then at most one line feed as its
  // last character, and room for all of it.
  if (Marks.Count <= 1 && FormatLength + 1 < BufferSize) {
    UINTN Run = FormatLength - Marks.Count;
    if (Marks.Count == 0 || (Marks.Offset[0] == Run && Format[Run] == '\n')) {
      Position = PutCharacters(Position, End, Cursor, Run);
      if (Marks.Count != 0) {
        Position = ConvertLineEnd(Position, End, &mPlainDirective, Cursor + Run, &Cursor);
      }
      return TerminateText(Buffer, Position);
    }
  }

  FORMAT_ARGUMENTS Slots = ArgumentsFrom(Arguments);

  for (;;) {
    // The next special character at or after the cursor, or the NUL. A
    // directive may have used up the one after its percent sign.
    const CHAR8 *Special = FormatEnd;
    if (Mark != MarksEnd) {
      Special = Format + *Mark++;
      if (Special < Cursor) {
        continue;
      }
    } else if (Marks.Count > FORMAT_MARK_CAPACITY) {
      Special = Cursor;
      while (Special < FormatEnd && !IsMark(*Special)) {
        Special++;
      }
    }

    // The literal run up to it, and a stop when the buffer is full.
    UINT64 Run = (UINT64)(Special - Cursor);
    UINT64 Room = RoomLeft(Position, End);
    if (Run >= Room) {
      StoreCharacters(Position, Cursor, (UINTN)Room);
      Position = End;
      break;
    }
    StoreCharacters(Position, Cursor, (UINTN)Run);
    Position += Run;
    Cursor = Special;
    CHAR8 Character = *Cursor;
    if (Character == '\0') {
      break;
    }

    if (Character != '%') {
      Position = ConvertLineEnd(Position, End, &mPlainDirective, Cursor, &Cursor);
      continue;
    }

    FORMAT_DIRECTIVE Directive;
    const CHAR8 *Conversion = ParseDirective(Cursor + 1, &Directive, &Slots);
    Cursor = Conversion + 1;
    switch (Directive.Conversion) {
      case '\0':
        // Only the blanks of a set width; the NUL then ends the format.
        if ((Directive.Flags & FORMAT_WIDTH_SET) != 0) {
          Position = PutRepeated(Position, End, Directive.Width, ' ');
        }
        Cursor = Conversion;
        break;
      case '\n':
      case '\r':
        Position = ConvertLineEnd(Position, End, &Directive, Conversion, &Cursor);
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        // %u ignores the sign flag; %X pads with zeros within a width; %p is
        // %lX that ignores the sign and blank flags.
        CHAR8 Letter = Directive.Conversion;
        UINT32 Flags = Directive.Flags;
        if (Letter == 'u') {
          Flags &= ~FORMAT_SIGN;
        } else if (Letter == 'X') {
          Flags |= FORMAT_ZERO;
        } else if (Letter == 'p') {
          Flags = (Flags | FORMAT_ZERO | FORMAT_LONG) & ~(FORMAT_SIGN | FORMAT_BLANK);
        }
        Position = ConvertNumber(Position, End, &Directive, TakeArgument(&Slots), Flags, Letter == 'd' || Letter == 'u',
                                 Letter == 'd');
        break;
      }
      case 'a':
        Position = ConvertAsciiString(Position, End, &Directive, (const CHAR8 *)(UINTN)TakeArgument(&Slots));
        break;
      case 'c':
        Position = ConvertCharacter(Position, End, &Directive, TakeArgument(&Slots));
        break;
      case 's':
      case 'S':
      case 'g':
      case 't':
      case 'r':
        Position = ConvertFirmwareValue(Position, End, &Directive, TakeArgument(&Slots));
        break;
      default:
        // Any other character, a second percent sign included, prints itself.
        Position = ConvertText(Position, End, &Directive, Conversion, 1, 1);
        break;
    }
  }
  return TerminateText(Buffer, Position);
}
