// Numbers: %d %u %x %X %p. Digits are built backwards from the end of the
// scratch buffer, then laid out as blanks, prefix, zeros, digits, blanks.
#include "format/FormatConversions.h"

// Turns one argument slot into a finished number field. ConvertNumber settles the flags for the
// conversion, splits the value into prefix and magnitude, and has one of three digit routines fill
// the scratch buffer from its end. From the digit count it then derives the zeros and blanks, and
// stores the field directly when it fits, or piece by piece through the output helpers when it
// does not.
static constexpr CHAR8 mDigits[] = "0123456789ABCDEF";

// Digit pairs "00".."99", so a decimal number costs one division per two digits.
static const CHAR8 mDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Byte values as two hexadecimal digits, so a 64-bit value takes at most eight steps.
struct HEX_PAIRS {
  CHAR8 Text[512];
};
static constexpr HEX_PAIRS MakeHexPairs() {
  HEX_PAIRS Pairs = {};
  for (int Byte = 0; Byte < 256; Byte++) {
    Pairs.Text[2 * Byte] = mDigits[Byte >> 4];
    Pairs.Text[2 * Byte + 1] = mDigits[Byte & 0xF];
  }
  return Pairs;
}
static constexpr HEX_PAIRS mHexPairs = MakeHexPairs();

// Returns the address of the first digit. 0x1A2 stores "A2" in the loop and then a single 1, so no
// leading zero appears; 0 gives one digit.
static CHAR8 *HexDigits(CHAR8 *End, UINT64 Value) {
  while (Value > 0xFF) {
    UINTN Pair = (Value & 0xFF) * 2;
    Value >>= 8;
    *--End = mHexPairs.Text[Pair + 1];
    *--End = mHexPairs.Text[Pair];
  }
  *--End = mDigits[Value & 0xF];
  if (Value > 0xF) {
    *--End = mDigits[Value >> 4];
  }
  return End;
}

// 12345 stores 45, then 23, then the single digit 1. The last step tells one digit from two, so 5
// does not become "05".
static CHAR8 *DecimalDigits(CHAR8 *End, UINT64 Value) {
  while (Value >= 100) {
    UINT64 Pair = (Value % 100) * 2;
    Value /= 100;
    *--End = mDecimalPairs[Pair + 1];
    *--End = mDecimalPairs[Pair];
  }
  if (Value >= 10) {
    *--End = mDecimalPairs[Value * 2 + 1];
    *--End = mDecimalPairs[Value * 2];
  } else {
    *--End = (CHAR8)('0' + Value);
  }
  return End;
}

// A comma after every digit that has a positive multiple of three digits to its right.
static CHAR8 *GroupedDecimalDigits(CHAR8 *End, UINT64 Value) {
  UINTN InGroup = 0;
  do {
    // The comma is stored only when another digit follows, so 123 gets none and 1234567 becomes
    // "1,234,567". The longest value, 20 digits and 6 commas, fits the scratch buffer.
    if (InGroup == 3) {
      *--End = ',';
      InGroup = 0;
    }
    *--End = (CHAR8)('0' + Value % 10);
    Value /= 10;
    InGroup++;
  } while (Value != 0);
  return End;
}

void ConvertNumber(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, UINT64 Value) {
  CHAR8 Conversion = Directive->Conversion;
  BOOLEAN Hexadecimal = FALSE;
  BOOLEAN Long = Directive->Long;
  BOOLEAN Zero = Directive->Zero;
  BOOLEAN Sign = Directive->Sign;
  BOOLEAN Blank = Directive->Blank;
  switch (Conversion) {
    case 'u':
      Sign = FALSE;
      break;
    case 'x':
      Hexadecimal = TRUE;
      break;
    // Pads with zeros up to a set width even without the 0 flag, unlike %x.
    case 'X':
      Hexadecimal = TRUE;
      Zero = TRUE;
      break;
    case 'p':
      Hexadecimal = TRUE;
      Zero = TRUE;
      Long = TRUE;
      Sign = FALSE;
      Blank = FALSE;
      break;
    default:
      break;
  }
  BOOLEAN Group = Directive->Comma && !Hexadecimal;
  UINT64 Precision = Directive->Precision;

  CHAR8 Prefix = 0;
  // Without the long flag only the low 32 bits count: a slot of 0xFFFFFFFF prints as -1 with %d
  // and as 4294967295 with %u.
  UINT64 Magnitude = Long ? Value : (UINT64)(UINT32)Value;
  if (Conversion == 'd') {
    INT64 Signed = Long ? (INT64)Value : (INT64)(INT32)(UINT32)Value;
    if (Signed < 0) {
      Prefix = '-';
      // Negated as unsigned, because the most negative INT64 has no positive counterpart; it
      // yields 2^63.
      Magnitude = 0 - (UINT64)Signed;
    }
  }
  if (Prefix == 0) {
    if (Sign) {
      Prefix = '+';
    } else if (Blank) {
      Prefix = ' ';
    }
  }

  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  CHAR8 *DigitsEnd = Scratch + FORMAT_SCRATCH_SIZE;
  CHAR8 *DigitsStart = DigitsEnd;
  // A value of 0 with precision 0 has no digits at all.
  if (Magnitude != 0 || Precision != 0) {
    if (Hexadecimal) {
      DigitsStart = HexDigits(DigitsEnd, Magnitude);
    } else if (Group) {
      DigitsStart = GroupedDecimalDigits(DigitsEnd, Magnitude);
    } else {
      DigitsStart = DecimalDigits(DigitsEnd, Magnitude);
    }
  }
  // Has to follow the digit test above, which needs the directive's own precision. With a comma, 0
  // at precision 0 gets no digit there, but the minimum of 1 set here still brings one zero.
  if (Group) {
    Zero = FALSE;
    Precision = 1;
  }

  UINT64 PrefixLength = Prefix != 0 ? 1 : 0;
  UINT64 DigitCount = (UINT64)(DigitsEnd - DigitsStart);
  UINT64 Length = DigitCount + PrefixLength;
  UINT64 Minimum = SaturatingAdd(Precision, PrefixLength);
  // The width includes the prefix: -42 with "%06d" has length 3 and minimum 6, so three zeros give
  // "-00042". Left justification or a set precision turns this off.
  if (Zero && Directive->WidthSet && !Directive->LeftJustify && !Directive->PrecisionSet) {
    Minimum = Directive->Width;
  }
  // Keeps the subtraction for Zeros from wrapping below 0.
  if (Minimum < Length) {
    Minimum = Length;
  }

  // For 5 with "%8.3d" the minimum is 3, which leaves 5 blanks and 2 zeros.
  UINT64 Blanks = Directive->WidthSet ? CountBeyond(Directive->Width, Minimum) : 0;
  UINT64 LeadingBlanks = Directive->LeftJustify ? 0 : Blanks;
  UINT64 TrailingBlanks = Directive->LeftJustify ? Blanks : 0;
  UINT64 Zeros = Minimum - Length;

  // The whole field fits: stored without a bound test per character.
  // Blanks + Minimum is the width or the minimum, so it cannot overflow.
  CHAR8 *Position = Output->Position;
  if (Blanks + Minimum <= (UINT64)(Output->End - Position)) {
    for (UINT64 Index = 0; Index < LeadingBlanks; Index++) {
      *Position++ = ' ';
    }
    if (Prefix != 0) {
      *Position++ = Prefix;
    }
    for (UINT64 Index = 0; Index < Zeros; Index++) {
      *Position++ = '0';
    }
    for (UINT64 Index = 0; Index < DigitCount; Index++) {
      Position[Index] = DigitsStart[Index];
    }
    Position += DigitCount;
    for (UINT64 Index = 0; Index < TrailingBlanks; Index++) {
      *Position++ = ' ';
    }
    Output->Position = Position;
    return;
  }

  // The field is longer than the room left, so its pieces go through the helpers in the same order
  // as above.
  PutRepeated(Output, LeadingBlanks, ' ');
  if (Prefix != 0) {
    PutCharacter(Output, Prefix);
  }
  PutRepeated(Output, Zeros, '0');
  PutCharacters(Output, DigitsStart, (INTN)DigitCount);
  PutRepeated(Output, TrailingBlanks, ' ');
}
