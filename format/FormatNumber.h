// Numbers: %d %u %x %X %p. The digits are counted first; when the whole field
// fits, blanks, prefix, zeros and digits are stored in place, the digits
// written backwards from the field's end. A field cut at the end is built in
// the scratch buffer and stored through the bounded writer. Inline: the
// walk's positions stay in registers.
#ifndef FORMAT_NUMBER_H_
#define FORMAT_NUMBER_H_

#include "format/FormatConversions.h"

// "00" to "99", so a decimal number costs one division per two digits.
static constexpr CHAR8 mDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Byte values as two hexadecimal digits, upper case.
struct HEX_PAIRS {
  CHAR8 Text[512];
};
static constexpr HEX_PAIRS MakeHexPairs() {
  constexpr CHAR8 Digits[] = "0123456789ABCDEF";
  HEX_PAIRS Pairs = {};
  for (int Byte = 0; Byte < 256; Byte++) {
    Pairs.Text[2 * Byte] = Digits[Byte >> 4];
    Pairs.Text[2 * Byte + 1] = Digits[Byte & 0xF];
  }
  return Pairs;
}
static constexpr HEX_PAIRS mHexPairs = MakeHexPairs();

// 10^0 to 10^19.
static constexpr UINT64 mPowersOfTen[] = {1ULL,
                                          10ULL,
                                          100ULL,
                                          1000ULL,
                                          10000ULL,
                                          100000ULL,
                                          1000000ULL,
                                          10000000ULL,
                                          100000000ULL,
                                          1000000000ULL,
                                          10000000000ULL,
                                          100000000000ULL,
                                          1000000000000ULL,
                                          10000000000000ULL,
                                          100000000000000ULL,
                                          1000000000000000ULL,
                                          10000000000000000ULL,
                                          100000000000000000ULL,
                                          1000000000000000000ULL,
                                          10000000000000000000ULL};

static inline UINTN BitLength(UINT64 Value) { return 64 - (UINTN)__builtin_clzll(Value | 1); }

// 1 to 20 digits; 1 for 0.
static inline UINTN DecimalDigitCount(UINT64 Value) {
  // log10(2) is about 1233 / 4096: the estimate is the count or one less.
  // Value | 1 counts 0 as one digit and crosses no power of ten that Value does not.
  UINTN Estimate = (BitLength(Value) * 1233) >> 12;
  return Estimate + ((Value | 1) >= mPowersOfTen[Estimate] ? 1 : 0);
}

static inline UINTN HexDigitCount(UINT64 Value) { return (BitLength(Value) + 3) >> 2; }

// The digits of Value end just before End; 32-bit arithmetic once the value fits.
static inline void StoreDecimalDigits(CHAR8 *End, UINT64 Value) {
  while (Value > 0xFFFFFFFFULL) {
    UINT64 Quotient = Value / 100;
    End -= 2;
    StoreCharacters(End, mDecimalPairs + 2 * (Value - Quotient * 100), 2);
    Value = Quotient;
  }
  UINT32 Small = (UINT32)Value;
  while (Small >= 100) {
    UINT32 Quotient = Small / 100;
    End -= 2;
    StoreCharacters(End, mDecimalPairs + 2 * (Small - Quotient * 100), 2);
    Small = Quotient;
  }
  if (Small >= 10) {
    StoreCharacters(End - 2, mDecimalPairs + 2 * Small, 2);
  } else {
    StoreCharacter(End - 1, (CHAR8)('0' + Small));
  }
}

// With a comma after every digit that has a positive multiple of three digits to its right.
static inline void StoreGroupedDigits(CHAR8 *End, UINT64 Value) {
  while (Value >= 1000) {
    UINT64 Quotient = Value / 1000;
    UINT32 Group = (UINT32)(Value - Quotient * 1000);
    End -= 4;
    StoreCharacter(End, ',');
    StoreCharacter(End + 1, (CHAR8)('0' + Group / 100));
    StoreCharacters(End + 2, mDecimalPairs + 2 * (Group % 100), 2);
    Value = Quotient;
  }
  StoreDecimalDigits(End, Value);
}

static inline void StoreHexDigits(CHAR8 *End, UINT64 Value, UINTN Count) {
  for (; Count >= 2; Count -= 2) {
    End -= 2;
    StoreCharacters(End, mHexPairs.Text + 2 * (Value & 0xFF), 2);
    Value >>= 8;
  }
  if (Count != 0) {
    StoreCharacter(End - 1, mHexPairs.Text[2 * (Value & 0xF) + 1]);
  }
}

// The number of a directive with the flags its conversion leaves (%d: Decimal
// and Signed, %u: Decimal, %x %X %p: neither).
static inline CHAR8 *ConvertNumber(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, UINT64 Value,
                                   UINT32 Flags, BOOLEAN Decimal, BOOLEAN Signed) {
  UINT64 Magnitude = (Flags & FORMAT_LONG) != 0 ? Value : (UINT64)(UINT32)Value;
  CHAR8 Prefix = 0;
  if (Signed) {
    INT64 SignedValue = (Flags & FORMAT_LONG) != 0 ? (INT64)Value : (INT64)(INT32)(UINT32)Value;
    if (SignedValue < 0) {
      Prefix = '-';
      Magnitude = 0 - (UINT64)SignedValue;
    }
  }

  // The common directives: no sign, blank, comma or precision, the field
  // fits. A precision of 1 keeps every digit and asks for no zeros.
  if ((Flags & (FORMAT_SIGN | FORMAT_BLANK | FORMAT_COMMA | FORMAT_PRECISION_SET)) == 0) {
    UINTN DigitCount = Decimal ? DecimalDigitCount(Magnitude) : HexDigitCount(Magnitude);
    UINT64 Length = DigitCount + (Prefix != 0 ? 1 : 0);
    UINT64 Width = (Flags & FORMAT_WIDTH_SET) != 0 ? Directive->Width : 0;
    UINT64 Field = Width > Length ? Width : Length;
    if (Field <= RoomLeft(Position, End)) {
      UINT64 Pad = Field - Length;
      CHAR8 *Digits = Position;
      if (__builtin_expect(Pad != 0, 0)) {
        if ((Flags & FORMAT_LEFT_JUSTIFY) != 0) {
          StoreRepeated(Position + Length, ' ', (UINTN)Pad);
        } else if ((Flags & FORMAT_ZERO) == 0) {
          StoreRepeated(Position, ' ', (UINTN)Pad);
          Digits += Pad;
        } else {
          StoreRepeated(Position + (Prefix != 0 ? 1 : 0), '0', (UINTN)Pad);
        }
      }
      if (Prefix != 0) {
        StoreCharacter(Digits, Prefix);
      }
      if (Decimal) {
        StoreDecimalDigits(Position + Field - ((Flags & FORMAT_LEFT_JUSTIFY) != 0 ? Pad : 0), Magnitude);
      } else {
        StoreHexDigits(Position + Field - ((Flags & FORMAT_LEFT_JUSTIFY) != 0 ? Pad : 0), Magnitude, DigitCount);
      }
      return Position + Field;
    }
  }

  if (Prefix == 0 && (Flags & (FORMAT_SIGN | FORMAT_BLANK)) != 0) {
    Prefix = (Flags & FORMAT_SIGN) != 0 ? '+' : ' ';
  }
  UINT64 Precision = Directive->Precision;
  BOOLEAN Group = (Flags & FORMAT_COMMA) != 0 && Decimal;
  UINTN DigitCount = 0;
  if (Magnitude != 0 || Precision != 0) {
    DigitCount = Decimal ? DecimalDigitCount(Magnitude) : HexDigitCount(Magnitude);
  }
  UINTN TextLength = DigitCount;
  if (Group) {
    Flags &= ~FORMAT_ZERO;
    Precision = 1;
    TextLength += DigitCount != 0 ? (DigitCount - 1) / 3 : 0;
  }

  UINT64 PrefixLength = Prefix != 0 ? 1 : 0;
  UINT64 Length = TextLength + PrefixLength;
  UINT64 Minimum = SaturatingAdd(Precision, PrefixLength);
  if ((Flags & (FORMAT_ZERO | FORMAT_WIDTH_SET | FORMAT_LEFT_JUSTIFY | FORMAT_PRECISION_SET)) ==
      (FORMAT_ZERO | FORMAT_WIDTH_SET)) {
    Minimum = Directive->Width;
  }
  if (Minimum < Length) {
    Minimum = Length;
  }
  UINT64 Blanks = (Flags & FORMAT_WIDTH_SET) != 0 ? CountBeyond(Directive->Width, Minimum) : 0;
  UINT64 Zeros = Minimum - Length;
  UINT64 LeadingBlanks = (Flags & FORMAT_LEFT_JUSTIFY) != 0 ? 0 : Blanks;

  // Blanks + Minimum is the width or the minimum, so it cannot overflow.
  BOOLEAN Fits = Blanks + Minimum <= RoomLeft(Position, End);
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  CHAR8 *DigitsEnd = Fits ? Position + LeadingBlanks + Minimum : Scratch + FORMAT_SCRATCH_SIZE;
  if (DigitCount != 0) {
    if (!Decimal) {
      StoreHexDigits(DigitsEnd, Magnitude, DigitCount);
    } else if (Group) {
      StoreGroupedDigits(DigitsEnd, Magnitude);
    } else {
      StoreDecimalDigits(DigitsEnd, Magnitude);
    }
  }

  if (Fits) {
    StoreRepeated(Position, ' ', (UINTN)LeadingBlanks);
    Position += LeadingBlanks;
    if (Prefix != 0) {
      StoreCharacter(Position++, Prefix);
    }
    StoreRepeated(Position, '0', (UINTN)Zeros);
    Position += Zeros + TextLength;
    UINT64 TrailingBlanks = Blanks - LeadingBlanks;
    StoreRepeated(Position, ' ', (UINTN)TrailingBlanks);
    return Position + TrailingBlanks;
  }
  return PutNumberField(Position, End, LeadingBlanks, Prefix, Zeros, DigitsEnd - TextLength, TextLength,
                        Blanks - LeadingBlanks);
}

#endif  // FORMAT_NUMBER_H_
