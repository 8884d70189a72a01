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

// The format's length, or FORMAT_MAX_STRING_LENGTH + 1 when it is longer,
// with its special characters noted. Each character is tested before the
// next is read, so nothing past the NUL is read.
static inline UINTN ScanFormat(const CHAR8 *Format, FORMAT_MARKS *Marks) {
  const UINT8 *Scan = (const UINT8 *)Format;
  const UINT8 *Limit = Scan + FORMAT_MAX_STRING_LENGTH + 1;
  UINTN Count = 0;
  for (;;) {
    while (Limit - Scan >= 8) {
#define FORMAT_SCAN_STEP(Step)                                 \
  if (__builtin_expect(mFormatStops.Stop[Scan[Step]] != 0, 0)) { \
    Scan += Step;                                              \
    goto Stop;                                                 \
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
      Scan += 8;
    }
    for (;;) {
      if (Scan == Limit) {
        Marks->Count = Count;
        return FORMAT_MAX_STRING_LENGTH + 1;
      }
      if (mFormatStops.Stop[*Scan] != 0) {
        break;
      }
      Scan++;
    }
  Stop:
    asm("" : "+r"(Scan));
    if (*Scan == '\0') {
      Marks->Count = Count;
      return (UINTN)(Scan - (const UINT8 *)Format);
    }
    if (Count < FORMAT_MARK_CAPACITY) {
      Marks->Offset[Count] = (UINT32)(Scan - (const UINT8 *)Format);
    }
    Count++;
    Scan++;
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
  FORMAT_ARGUMENTS Slots = {Arguments, 0};
  const CHAR8 *Cursor = Format;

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
      CopyWords(Position, Cursor, (UINTN)Room);
      Position = End;
      break;
    }
    CopyWords(Position, Cursor, (UINTN)Run);
    Position += Run;
    Cursor = Special;
    CHAR8 Character = *Cursor;
    if (Character == '\0') {
      break;
    }

    if (Character != '%') {
      // A line end outside a directive, with room for at least its "\r".
      UINTN Used;
      UINT64 Length = LineEndLength(Cursor, &Used);
      if (Length == 2 && Room - Run >= 2) {
        CopyWords(Position, mCarriageReturnLineFeed, 2);
      } else {
        Length = 1;
        *Position = '\r';
      }
      Position += Length;
      Cursor += Used;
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
      case '\r': {
        UINTN Used;
        UINT64 Length = LineEndLength(Conversion, &Used);
        Position = ConvertText(Position, End, &Directive, mCarriageReturnLineFeed, Length, 1);
        Cursor = Conversion + Used;
        break;
      }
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
        Position = ConvertWideString(Position, End, &Directive, (const UINT8 *)(UINTN)TakeArgument(&Slots));
        break;
      case 'g':
        Position = ConvertGuid(Position, End, &Directive, (const UINT8 *)(UINTN)TakeArgument(&Slots));
        break;
      case 't':
        Position = ConvertTime(Position, End, &Directive, (const UINT8 *)(UINTN)TakeArgument(&Slots));
        break;
      case 'r':
        Position = ConvertStatus(Position, End, &Directive, TakeArgument(&Slots));
        break;
      default:
        // Any other character, a second percent sign included, prints itself.
        Position = ConvertText(Position, End, &Directive, Conversion, 1, 1);
        break;
    }
  }
  *Position = '\0';
  return (UINTN)(Position - Buffer);
}
