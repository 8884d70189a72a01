// One directive of a format, as the parser reads it, and the cursor over the
// argument slots that the parser and the conversions share. The parser is
// inline: the walk keeps its positions in registers across it.
#ifndef FORMAT_DIRECTIVE_H_
#define FORMAT_DIRECTIVE_H_

#include "format/Format.h"

// The flags of a directive, one bit each.
#define FORMAT_LEFT_JUSTIFY  0x01u
#define FORMAT_SIGN          0x02u
#define FORMAT_BLANK         0x04u
#define FORMAT_COMMA         0x08u
#define FORMAT_LONG          0x10u
#define FORMAT_ZERO          0x20u
#define FORMAT_WIDTH_SET     0x40u
#define FORMAT_PRECISION_SET 0x80u

typedef struct {
  UINT32 Flags;
  // The character after the flags; NUL when the format ends inside the directive.
  CHAR8 Conversion;
  // Exact unsigned 64-bit counts: an asterisk argument is taken whole, a run
  // of digits saturates at 2^64 - 1. The layout works on the differences
  // between them, so neither may be capped at the buffer's size.
  UINT64 Width;
  UINT64 Precision;
} FORMAT_DIRECTIVE;

// The directive of a text outside any directive: no flags, no width, the
// default precision.
static constexpr FORMAT_DIRECTIVE mPlainDirective = {0, 0, 0, 1};

// The cursor over a list of slots. A null list reads as all zeros: it reads
// one zero slot over and over (the cursor steps by 0), so that taking a slot
// needs no test. Taken counts the slots taken (the engine itself never reads
// it, so it costs the walk nothing).
typedef struct {
  BASE_LIST Next;
  UINTN Step;
  UINTN Taken;
} FORMAT_ARGUMENTS;

static const UINT64 mZeroSlot = 0;

static inline FORMAT_ARGUMENTS ArgumentsFrom(BASE_LIST Slots) {
  FORMAT_ARGUMENTS Arguments = {Slots, 1, 0};
  if (Slots == nullptr) {
    Arguments.Next = &mZeroSlot;
    Arguments.Step = 0;
  }
  return Arguments;
}

static inline UINT64 TakeArgument(FORMAT_ARGUMENTS *Arguments) {
  UINT64 Value = *Arguments->Next;
  Arguments->Next += Arguments->Step;
  Arguments->Taken++;
  return Value;
}

// A letter other than l and L: a directive without flags, the common case.
static inline bool IsPlainConversion(CHAR8 Character) {
  UINT8 Lower = (UINT8)Character | 0x20;
  return (UINT8)(Lower - 'a') < 26 && Lower != 'l';
}

// Reads the flags, width and precision that follow a percent sign (Format
// points just past it) into Directive, taking asterisk arguments from
// Arguments. Returns the address of the conversion character.
static inline const CHAR8 *ParseDirective(const CHAR8 *Format, FORMAT_DIRECTIVE *Directive,
                                          FORMAT_ARGUMENTS *Arguments) {
  Directive->Flags = 0;
  Directive->Width = 0;
  Directive->Precision = 1;
  if (IsPlainConversion(*Format)) {
    Directive->Conversion = *Format;
    return Format;
  }
  UINT32 Flags = 0;
  BOOLEAN AfterPeriod = FALSE;
  for (;;) {
    CHAR8 Character = *Format;
    switch (Character) {
      case '-':
        Flags |= FORMAT_LEFT_JUSTIFY;
        break;
      case '+':
        Flags |= FORMAT_SIGN;
        break;
      case ' ':
        Flags |= FORMAT_BLANK;
        break;
      case ',':
        Flags |= FORMAT_COMMA;
        break;
      case 'l':
      case 'L':
        Flags |= FORMAT_LONG;
        break;
      case '.':
        AfterPeriod = TRUE;
        Flags |= FORMAT_PRECISION_SET;
        break;
      case '*':
        if (AfterPeriod) {
          Directive->Precision = TakeArgument(Arguments);
        } else {
          Directive->Width = TakeArgument(Arguments);
          Flags |= FORMAT_WIDTH_SET;
        }
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        if (Character == '0' && !AfterPeriod) {
          Flags |= FORMAT_ZERO;
        }
        // Saturating at 2^64 - 1, so any run of digits stays in range; the
        // first digit cannot overflow.
        UINT64 Number = (UINT64)(Character - '0');
        Format++;
        while ((UINT8)(*Format - '0') <= 9) {
          UINT64 Digit = (UINT64)(*Format - '0');
          if (__builtin_mul_overflow(Number, 10ULL, &Number) || __builtin_add_overflow(Number, Digit, &Number)) {
            Number = 0xFFFFFFFFFFFFFFFFULL;
          }
          Format++;
        }
        if (AfterPeriod) {
          Directive->Precision = Number;
        } else {
          Directive->Width = Number;
          Flags |= FORMAT_WIDTH_SET;
        }
        continue;
      }
      default:
        Directive->Flags = Flags;
        Directive->Conversion = Character;
        return Format;
    }
    Format++;
  }
}

// TRUE for the conversions that consume an argument slot.
static inline bool ConversionTakesArgument(CHAR8 Conversion) {
  switch (Conversion) {
    case 'd': case 'u': case 'x': case 'X': case 'p':
    case 'c': case 's': case 'S': case 'a': case 'g': case 't': case 'r':
      return true;
    default:
      return false;
  }
}

// The next directive from Format on, its literal text passed over: parses it
// into Directive (asterisk slots taken from Arguments) and returns the address
// of its conversion character, or null when the format ends before another
// percent sign.
static inline const CHAR8 *NextDirective(const CHAR8 *Format, FORMAT_DIRECTIVE *Directive,
                                         FORMAT_ARGUMENTS *Arguments) {
  while (*Format != '%') {
    if (*Format == '\0') {
      return nullptr;
    }
    Format++;
  }
  return ParseDirective(Format + 1, Directive, Arguments);
}

#endif  // FORMAT_DIRECTIVE_H_
