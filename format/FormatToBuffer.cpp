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

// What the walk does with a directive's conversion character. The number
// letters come first, each the index of its row in mNumberLetters.
enum FORMAT_CONVERSION_KIND : UINT8 {
  FormatSignedDecimal,
  FormatUnsignedDecimal,
  FormatHex,
  FormatZeroPaddedHex,
  FormatPointer,
  FormatPrintsItself,  // any character without a conversion, a second percent sign included
  FormatEndsInside,    // the NUL: the format ends inside the directive
  FormatLineEnd,
  FormatAsciiString,
  FormatCharacter,
  FormatFirmwareValue,  // %s %S %g %t %r
};
static_assert(FormatPrintsItself == FORMAT_NUMBER_LETTER_COUNT, "a kind for each number letter's row");

struct FORMAT_CONVERSION_KINDS {
  UINT8 Kind[256];
};
static constexpr FORMAT_CONVERSION_KINDS MakeConversionKinds() {
  FORMAT_CONVERSION_KINDS Kinds = {};
  for (UINT8 &Kind : Kinds.Kind) {
    Kind = FormatPrintsItself;
  }
  for (UINT8 Row = 0; Row < FORMAT_NUMBER_LETTER_COUNT; Row++) {
    Kinds.Kind[(UINT8)mNumberLetters[Row].Letter] = Row;
  }
  Kinds.Kind[(UINT8)'\0'] = FormatEndsInside;
  Kinds.Kind[(UINT8)'\n'] = FormatLineEnd;
  Kinds.Kind[(UINT8)'\r'] = FormatLineEnd;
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

// A character at most '%' that is not a blank. The empty asm makes the blank
// test read the character again, so that the common test is one compare of
// the byte in memory and keeps no register.
[[gnu::always_inline]] static inline bool StopsAt(const UINT8 *At) {
  if (MayStop(*At)) [[unlikely]] {
    asm("" ::: "memory");
    return *At != ' ';
  }
  return false;
}

// The characters a step of the scan tests, unrolled into one straight run.
static constexpr UINTN mScanStep = 32;

// The index of the first character from Index on that is at most '%' and not
// a blank (every special character and the NUL are among them), or
// FORMAT_MAX_STRING_LENGTH + 1 when none comes before that index. Each
// character is tested before the next is read, so nothing past the NUL is
// read.
[[gnu::always_inline]] static inline UINTN FindStop(const UINT8 *Text, UINTN Index) {
  for (; Index <= FORMAT_MAX_STRING_LENGTH + 1 - mScanStep; Index += mScanStep) {
    const UINT8 *At = Text + Index;
#pragma GCC unroll mScanStep
    for (UINTN Step = 0; Step < mScanStep; Step++) {
      if (StopsAt(At + Step)) {
        return Index + Step;
      }
    }
  }
  for (; Index <= FORMAT_MAX_STRING_LENGTH; Index++) {
    if (StopsAt(Text + Index)) {
      return Index;
    }
  }
  return FORMAT_MAX_STRING_LENGTH + 1;
}

// The index of the first special character or the NUL from Index on, or
// FORMAT_MAX_STRING_LENGTH + 1 when the format is longer than that.
[[gnu::always_inline]] static inline UINTN FindSpecial(const UINT8 *Text, UINTN Index) {
  for (;;) {
    Index = FindStop(Text, Index);
    if (Index > FORMAT_MAX_STRING_LENGTH || mFormatStops.Stop[Text[Index]] != 0) {
      return Index;
    }
    Index++;
  }
}

// Notes the character at Index when it is a special one; TRUE at the NUL.
[[gnu::always_inline]] static inline bool NoteSpecial(const CHAR8 *Format, UINTN Index, FORMAT_MARKS *Marks,
                                                      UINTN *Count) {
  const UINT8 *At = (const UINT8 *)Format + Index;
  if (!StopsAt(At)) {
    return false;
  }
  UINT8 Character = *At;
  if (Character == '\0') {
    return true;
  }
  if (mFormatStops.Stop[Character] != 0) {
    if (*Count < FORMAT_MARK_CAPACITY) {
      Marks->At[*Count] = Format + Index;
    }
    (*Count)++;
  }
  return false;
}

// After the Count marks noted, the NUL's address, or a null entry when more
// were noted than fit. Returns the format's length.
static inline UINTN EndMarks(const CHAR8 *Format, UINTN Length, FORMAT_MARKS *Marks, UINTN Count) {
  Marks->At[Count <= FORMAT_MARK_CAPACITY ? Count : FORMAT_MARK_CAPACITY] =
      Count <= FORMAT_MARK_CAPACITY ? Format + Length : nullptr;
  return Length;
}

// The characters a step of the first pass tests, unrolled likewise.
static constexpr UINTN mNoteStep = 8;

// The format's length, or FORMAT_MAX_STRING_LENGTH + 1 when it is longer,
// with its special characters from Index on noted (the characters before
// Index are none of them). Like FindStop, but a special character is noted
// where it stands and the pass goes on from the next one.
static inline UINTN ScanFormat(const CHAR8 *Format, UINTN Index, FORMAT_MARKS *Marks) {
  UINTN Count = 0;
  for (; Index <= FORMAT_MAX_STRING_LENGTH + 1 - mNoteStep; Index += mNoteStep) {
#pragma GCC unroll mNoteStep
    for (UINTN Step = 0; Step < mNoteStep; Step++) {
      if (NoteSpecial(Format, Index + Step, Marks, &Count)) {
        return EndMarks(Format, Index + Step, Marks, Count);
      }
    }
  }
  for (; Index <= FORMAT_MAX_STRING_LENGTH; Index++) {
    if (NoteSpecial(Format, Index, Marks, &Count)) {
      return EndMarks(Format, Index, Marks, Count);
    }
  }
  return FORMAT_MAX_STRING_LENGTH + 1;
}

// The directive copied for a conversion whose layout is out of line, so that
// the walk's own record of it never has its address taken and stays in
// registers.
static inline const FORMAT_DIRECTIVE *Kept(const FORMAT_DIRECTIVE *Directive, FORMAT_DIRECTIVE *Copy) {
  *Copy = *Directive;
  return Copy;
}

// Hands a parsed directive to its conversion, which takes its argument slot.
// *Cursor becomes the format character after the directive.
//
// The number letters share one conversion, each with its row of flags, but
// each has a case of its own: the jump to the letter's case tells the
// processor which letter it is, and the conversion's branches are predicted
// from that. With one case for all five the number messages take 10% to 15%
// longer in both builds.
[[gnu::always_inline]] static inline CHAR8 *ConvertDirective(CHAR8 *Position, CHAR8 *End,
                                                             const FORMAT_DIRECTIVE *Directive,
                                                             const CHAR8 *Conversion, const CHAR8 **Cursor,
                                                             FORMAT_ARGUMENTS *Slots) {
  *Cursor = Conversion + 1;
  FORMAT_NUMBER_LETTER Letter;
  FORMAT_DIRECTIVE Copy;
  switch (mConversionKinds.Kind[(UINT8)Directive->Conversion]) {
    case FormatSignedDecimal:
      Letter = mNumberLetters[FormatSignedDecimal];
      break;
    case FormatUnsignedDecimal:
      Letter = mNumberLetters[FormatUnsignedDecimal];
      break;
    case FormatHex:
      Letter = mNumberLetters[FormatHex];
      break;
    case FormatZeroPaddedHex:
      Letter = mNumberLetters[FormatZeroPaddedHex];
      break;
    case FormatPointer:
      Letter = mNumberLetters[FormatPointer];
      break;
    case FormatEndsInside:
      *Cursor = Conversion;
      return ConvertEndInside(Position, End, Directive);
    case FormatLineEnd:
      return ConvertLineEnd(Position, End, Kept(Directive, &Copy), Conversion, Cursor);
    case FormatAsciiString:
      return ConvertAsciiString(Position, End, Kept(Directive, &Copy), (const CHAR8 *)(UINTN)TakeArgument(Slots));
    case FormatCharacter:
      return ConvertCharacter(Position, End, Kept(Directive, &Copy), TakeArgument(Slots));
    case FormatFirmwareValue:
      return ConvertFirmwareValue(Position, End, Kept(Directive, &Copy), TakeArgument(Slots));
    default:  // FormatPrintsItself
      return ConvertText(Position, End, Kept(Directive, &Copy), Conversion, 1, 1);
  }
  return ConvertNumber(Position, End, Directive, TakeArgument(Slots), &Letter);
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
    // A line end standing alone, or a directive.
    if (Character != '%') {
      Position = ConvertLineEnd(Position, End, &mPlainDirective, Cursor, &Cursor);
      continue;
    }
    FORMAT_DIRECTIVE Directive;
    const CHAR8 *Conversion = ParseDirective(Cursor + 1, &Directive, &Slots);
    Position = ConvertDirective(Position, End, &Directive, Conversion, &Cursor, &Slots);
  }
  return TerminateText(Buffer, Position);
}

[[gnu::aligned(64)]] UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize - 1 >= FORMAT_MAX_BUFFER_SIZE) {
    return 0;
  }
  // The first special character; the other characters at most '%' are passed over.
  const UINT8 *Text = (const UINT8 *)Format;
  UINTN Index = FindSpecial(Text, 0);
  if (Index > FORMAT_MAX_STRING_LENGTH) {
    return 0;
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
