// Numbers: %d %u %x %X %p. The digits are counted first; when the whole field
// fits, blanks, prefix, zeros and digits are stored in place, the digits
// written backwards from the field's end. A field cut at the end is built in
// the scratch buffer and stored through the bounded writer. Inline: the
// walk's positions stay in registers.
#ifndef FORMAT_NUMBER_H_
#define FORMAT_NUMBER_H_

#include "format/FormatConversions.h"
#include "format/FormatDigits.h"

// How a number letter prints its value, as two more flags beside the
// directive's own: in decimal digits (else in hexadecimal), and as a signed
// value.
#define FORMAT_DECIMAL_DIGITS 0x100u
#define FORMAT_SIGNED_VALUE   0x200u
static_assert(((FORMAT_DECIMAL_DIGITS | FORMAT_SIGNED_VALUE) & 0xFFu) == 0, "beside every flag of a directive");

// What a number letter makes of a directive's flags: those it adds and those
// it ignores. %u ignores the sign flag; %X pads with zeros within a width; %p
// is %lX that ignores the sign and blank flags. The walk's conversion kinds
// name the rows in this order.
typedef struct {
  CHAR8 Letter;
  UINT32 Added;
  UINT32 Ignored;
} FORMAT_NUMBER_LETTER;

static constexpr FORMAT_NUMBER_LETTER mNumberLetters[] = {
    {'d', FORMAT_DECIMAL_DIGITS | FORMAT_SIGNED_VALUE, 0},
    {'u', FORMAT_DECIMAL_DIGITS, FORMAT_SIGN},
    {'x', 0, 0},
    {'X', FORMAT_ZERO, 0},
    {'p', FORMAT_ZERO | FORMAT_LONG, FORMAT_SIGN | FORMAT_BLANK},
};
#define FORMAT_NUMBER_LETTER_COUNT (sizeof(mNumberLetters) / sizeof(mNumberLetters[0]))

// The number of a directive, printed as its letter asks.
static inline CHAR8 *ConvertNumber(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, UINT64 Value,
                                   const FORMAT_NUMBER_LETTER *Letter) {
  UINT32 Flags = (Directive->Flags | Letter->Added) & ~Letter->Ignored;
  BOOLEAN Decimal = (Flags & FORMAT_DECIMAL_DIGITS) != 0;
  BOOLEAN Signed = (Flags & FORMAT_SIGNED_VALUE) != 0;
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
