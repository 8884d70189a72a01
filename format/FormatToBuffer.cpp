// The engine's walk over the format. A first pass measures the format (it must
// be refused, with nothing stored, when it is too long) and on the way notes
// where its special characters stand: percent signs, line feeds and carriage
// returns. The walk then copies each literal run between them a word at a
// time, rewrites the line ends and hands each directive to its conversion.
// The parser and the common conversions are inline here, so the output
// position and end stay in registers through the whole walk.
#include "format/FormatNumber.h"
#include "format/FormatText.h"

// Where the special characters of the format stand, as the first pass notes
// them, in order, and after them the NUL; a format with more of them than
// fit has a null entry after the last one noted instead, and is walked on
// from there by looking for the next one character by character. The walk
// needs no other bound: it stops at the NUL.
#define FORMAT_MARK_CAPACITY 32

typedef struct {
  const CHAR8 *At[FORMAT_MARK_CAPACITY + 1];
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

// What the walk does with a directive's conversion character.
enum FORMAT_CONVERSION_KIND : UINT8 {
  FormatPrintsItself,  // any character without a conversion, a second percent sign included
  FormatEndsInside,    // the NUL: the format ends inside the directive
  FormatLineEnd,
  FormatSignedDecimal,
  FormatUnsignedDecimal,
  FormatHex,
  FormatZeroPaddedHex,
  FormatPointer,
  FormatAsciiString,
  FormatCharacter,
  FormatFirmwareValue,  // %s %S %g %t %r
};
struct FORMAT_CONVERSION_KINDS {
  UINT8 Kind[256];
};
static constexpr FORMAT_CONVERSION_KINDS MakeConversionKinds() {
  FORMAT_CONVERSION_KINDS Kinds = {};
  Kinds.Kind[(UINT8)'\0'] = FormatEndsInside;
  Kinds.Kind[(UINT8)'\n'] = FormatLineEnd;
  Kinds.Kind[(UINT8)'\r'] = FormatLineEnd;
  Kinds.Kind[(UINT8)'d'] = FormatSignedDecimal;
  Kinds.Kind[(UINT8)'u'] = FormatUnsignedDecimal;
  Kinds.Kind[(UINT8)'x'] = FormatHex;
  Kinds.Kind[(UINT8)'X'] = FormatZeroPaddedHex;
  Kinds.Kind[(UINT8)'p'] = FormatPointer;
  Kinds.Kind[(UINT8)'a'] = FormatAsciiString;
  Kinds.Kind[(UINT8)'c'] = FormatCharacter;
  const CHAR8 FirmwareLetters[] = "sSgtr";
  for (const CHAR8 *Letter = FirmwareLetters; *Letter != '\0'; Letter++) {
    Kinds.Kind[(UINT8)*Letter] = FormatFirmwareValue;
  }
  return Kinds;
}
static constexpr FORMAT_CONVERSION_KINDS mConversionKinds = MakeConversionKinds();

// Every character that stops the first pass is at most '%', so one compare
// of the character in memory lets the letters, digits and most punctuation
// through; of those at most '%', the blank (the common one) is let through
// by a second compare, the rest by the table.
static_assert('\0' <= '%' && '\n' <= '%' && '\r' <= '%', "the special characters lie at or below the percent sign");
static inline bool MayStop(UINT8 Character) { return __builtin_expect(Character <= '%', 0); }

// The index of the first character from Index on that is at most '%' and not
// a blank (every special character and the NUL are among them), or
// FORMAT_MAX_STRING_LENGTH + 1 when none comes before that index. Each
// character is tested before the next is read, so nothing past the NUL is
// read.
[[gnu::always_inline]] static inline UINTN FindStop(const UINT8 *Text, UINTN Index) {
  for (; Index <= FORMAT_MAX_STRING_LENGTH + 1 - 32; Index += 32) {
    const UINT8 *At = Text + Index;
#define FORMAT_SCAN_STEP(Step)           \
  if (MayStop(At[Step])) [[unlikely]] { \
    asm("" ::: "memory");                \
    if (At[Step] != ' ') {               \
      return Index + Step;               \
    }                                    \
  }
    FORMAT_SCAN_STEP(0)
    FORMAT_SCAN_STEP(1)
    FORMAT_SCAN_STEP(2)
    FORMAT_SCAN_STEP(3)
    FORMAT_SCAN_STEP(4)
    FORMAT_SCAN_STEP(5)
    FORMAT_SCAN_STEP(6)
    FORMAT_SCAN_STEP(7)
    FORMAT_SCAN_STEP(8)
    FORMAT_SCAN_STEP(9)
    FORMAT_SCAN_STEP(10)
    FORMAT_SCAN_STEP(11)
    FORMAT_SCAN_STEP(12)
    FORMAT_SCAN_STEP(13)
    FORMAT_SCAN_STEP(14)
    FORMAT_SCAN_STEP(15)
    FORMAT_SCAN_STEP(16)
    FORMAT_SCAN_STEP(17)
    FORMAT_SCAN_STEP(18)
    FORMAT_SCAN_STEP(19)
    FORMAT_SCAN_STEP(20)
    FORMAT_SCAN_STEP(21)
    FORMAT_SCAN_STEP(22)
    FORMAT_SCAN_STEP(23)
    FORMAT_SCAN_STEP(24)
    FORMAT_SCAN_STEP(25)
    FORMAT_SCAN_STEP(26)
    FORMAT_SCAN_STEP(27)
    FORMAT_SCAN_STEP(28)
    FORMAT_SCAN_STEP(29)
    FORMAT_SCAN_STEP(30)
    FORMAT_SCAN_STEP(31)
#undef FORMAT_SCAN_STEP
  }
  for (; Index <= FORMAT_MAX_STRING_LENGTH; Index++) {
    if (MayStop(Text[Index]) && Text[Index] != ' ') {
      return Index;
    }
  }
  return FORMAT_MAX_STRING_LENGTH + 1;
}

// The format's length, or FORMAT_MAX_STRING_LENGTH + 1 when it is longer,
// with its special characters from Index on noted (the characters before
// Index are none of them). Like FindStop, but a special character is noted
// where it stands and the pass goes on from the next one.
static inline UINTN ScanFormat(const CHAR8 *Format, UINTN Index, FORMAT_MARKS *Marks) {
  const UINT8 *Text = (const UINT8 *)Format;
  UINTN Count = 0;
#define FORMAT_NOTE_STEP(Read, Where)                            \
  if (MayStop(Read)) [[unlikely]] {                               \
    asm("" ::: "memory");                                       \
    UINT8 Character = Read;                                       \
    if (Character != ' ') {                                     \
      if (Character == '\0') {                                  \
        Index = Where;                                         \
        goto Done;                                              \
      }                                                         \
      if (mFormatStops.Stop[Character] != 0) {                  \
        if (Count < FORMAT_MARK_CAPACITY) {                     \
          Marks->At[Count] = Format + (Where);                 \
        }                                                       \
        Count++;                                                \
      }                                                         \
    }                                                           \
  }
  for (; Index <= FORMAT_MAX_STRING_LENGTH + 1 - 8; Index += 8) {
    const UINT8 *At = Text + Index;
    FORMAT_NOTE_STEP(At[0], Index)
    FORMAT_NOTE_STEP(At[1], Index + 1)
    FORMAT_NOTE_STEP(At[2], Index + 2)
    FORMAT_NOTE_STEP(At[3], Index + 3)
    FORMAT_NOTE_STEP(At[4], Index + 4)
    FORMAT_NOTE_STEP(At[5], Index + 5)
    FORMAT_NOTE_STEP(At[6], Index + 6)
    FORMAT_NOTE_STEP(At[7], Index + 7)
  }
  for (; Index <= FORMAT_MAX_STRING_LENGTH; Index++) {
    FORMAT_NOTE_STEP(Text[Index], Index)
  }
#undef FORMAT_NOTE_STEP
Done:
  Marks->At[Count <= FORMAT_MARK_CAPACITY ? Count : FORMAT_MARK_CAPACITY] =
      Count <= FORMAT_MARK_CAPACITY ? Format + Index : nullptr;
  return Index;
}

// The directive copied for a conversion whose layout is out of line, so that
// the walk's own record of it never has its address taken and stays in
// registers.
static inline const FORMAT_DIRECTIVE *Kept(const FORMAT_DIRECTIVE *Directive, FORMAT_DIRECTIVE *Copy) {
  *Copy = *Directive;
  return Copy;
}

// The walk of a format that FormatToBuffer could not copy as it stands: one
// with a special character other than a final line feed, or one that does
// not fit. First is the index of its first special character (or of its NUL).
// Out of line, so that the plain messages pay for none of its registers.
// On a 64-byte boundary, like FormatToBuffer and ConvertText: the time of the
// walk's loops depends on where they fall within the cache lines, so the
// placement must not move with the code linked ahead of the engine.
[[gnu::noinline, gnu::aligned(64)]] static UINTN WalkFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                                                            BASE_LIST Arguments, UINTN First) {
  FORMAT_MARKS Marks;
  UINTN FormatLength = ScanFormat(Format, First, &Marks);
  if (FormatLength > FORMAT_MAX_STRING_LENGTH) {
    return 0;
  }
  const CHAR8 *const *Mark = Marks.At;

  CHAR8 *Position = Buffer;
  CHAR8 *End = Buffer + BufferSize - 1;
  const CHAR8 *Cursor = Format;
  FORMAT_ARGUMENTS Slots = ArgumentsFrom(Arguments);
  for (;;) {
    // The next special character at or after the cursor, or the NUL. A
    // directive may have used up the one after its percent sign.
    const CHAR8 *Special = *Mark;
    if (Special != nullptr) {
      Mark++;
      if (Special < Cursor) {
        continue;
      }
    } else {
      Special = Cursor;
      while (*Special != '\0' && !IsMark(*Special)) {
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
    FORMAT_DIRECTIVE Copy;
    UINT32 NumberFlags;
    BOOLEAN Decimal;
    BOOLEAN Signed;
    switch (mConversionKinds.Kind[(UINT8)Directive.Conversion]) {
      case FormatEndsInside:
        // Only the blanks of a set width; the NUL then ends the format.
        if ((Directive.Flags & FORMAT_WIDTH_SET) != 0) {
          Position = PutRepeated(Position, End, Directive.Width, ' ');
        }
        Cursor = Conversion;
        break;
      case FormatLineEnd:
        Position = ConvertLineEnd(Position, End, Kept(&Directive, &Copy), Conversion, &Cursor);
        break;
      // %u ignores the sign flag; %X pads with zeros within a width; %p is
      // %lX that ignores the sign and blank flags. Each letter sets what
      // differs and all share one conversion.
      case FormatSignedDecimal:
        NumberFlags = Directive.Flags;
        Decimal = TRUE;
        Signed = TRUE;
        goto Number;
      case FormatUnsignedDecimal:
        NumberFlags = Directive.Flags & ~FORMAT_SIGN;
        Decimal = TRUE;
        Signed = FALSE;
        goto Number;
      case FormatHex:
        NumberFlags = Directive.Flags;
        Decimal = FALSE;
        Signed = FALSE;
        goto Number;
      case FormatZeroPaddedHex:
        NumberFlags = Directive.Flags | FORMAT_ZERO;
        Decimal = FALSE;
        Signed = FALSE;
        goto Number;
      case FormatPointer:
        NumberFlags = (Directive.Flags | FORMAT_ZERO | FORMAT_LONG) & ~(FORMAT_SIGN | FORMAT_BLANK);
        Decimal = FALSE;
        Signed = FALSE;
      Number:
        Position = ConvertNumber(Position, End, &Directive, TakeArgument(&Slots), NumberFlags, Decimal, Signed);
        break;
      case FormatAsciiString:
        Position = ConvertAsciiString(Position, End, Kept(&Directive, &Copy), (const CHAR8 *)(UINTN)TakeArgument(&Slots));
        break;
      case FormatCharacter:
        Position = ConvertCharacter(Position, End, Kept(&Directive, &Copy), TakeArgument(&Slots));
        break;
      case FormatFirmwareValue:
        Position = ConvertFirmwareValue(Position, End, Kept(&Directive, &Copy), TakeArgument(&Slots));
        break;
      default:  // FormatPrintsItself
        Position = ConvertText(Position, End, Kept(&Directive, &Copy), Conversion, 1, 1);
        break;
    }
  }
  return TerminateText(Buffer, Position);
}

[[gnu::aligned(64)]] UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize - 1 >= FORMAT_MAX_BUFFER_SIZE) {
    return 0;
  }
  // The first special character; the other characters at most '%' are passed over.
  const UINT8 *Text = (const UINT8 *)Format;
  UINTN Index = 0;
  for (;;) {
    Index = FindStop(Text, Index);
    if (Index > FORMAT_MAX_STRING_LENGTH) {
      return 0;
    }
    if (mFormatStops.Stop[Text[Index]] != 0) {
      break;
    }
    Index++;
  }

  // The driver's usual message: plain text, then at most one line feed as its
  // last character, and room for all of it and the NUL.
  UINT8 Character = Text[Index];
  UINTN LineEnd = 0;
  if (Character != '\0') {
    if (Character != '\n' || Text[Index + 1] != '\0') {
      return WalkFormat(Buffer, BufferSize, Format, Arguments, Index);
    }
    LineEnd = 2;
  }
  // A buffer holds less than the longest format, so a format that fits is never too long.
  static_assert(FORMAT_MAX_BUFFER_SIZE <= FORMAT_MAX_STRING_LENGTH, "a format that fits the buffer is not too long");
  if (Index + LineEnd >= BufferSize) {
    return WalkFormat(Buffer, BufferSize, Format, Arguments, Index);
  }
  CopyWords(Buffer, Format, Index);
  if (LineEnd != 0) {
    StoreBytes16(Buffer + Index, LoadBytes16(mCarriageReturnLineFeed));
  }
  return TerminateText(Buffer, Buffer + Index + LineEnd);
}
