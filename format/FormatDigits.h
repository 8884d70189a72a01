// The digits of a number: how many it has in base 10 or 16, and storing them
// backwards from where they end. The number conversion and the firmware
// values' texts both write their digits with these.
#ifndef FORMAT_DIGITS_H_
#define FORMAT_DIGITS_H_

#include "format/FormatWriter.h"

// The digit tables, stored once for the walk and the firmware values
// together (FormatDigits.cpp); hidden, so that the host build reaches them as
// directly as a file's own.
// "00" to "99", so a decimal number costs one division per two digits.
[[gnu::visibility("hidden")]] extern const CHAR8 gFormatDecimalPairs[];
// Byte values as two hexadecimal digits, upper case.
struct HEX_PAIRS {
  CHAR8 Text[512];
};
[[gnu::visibility("hidden")]] extern const HEX_PAIRS gFormatHexPairs;
// 10^0 to 10^19.
[[gnu::visibility("hidden")]] extern const UINT64 gFormatPowersOfTen[20];

static inline UINTN BitLength(UINT64 Value) { return 64 - (UINTN)__builtin_clzll(Value | 1); }

// 1 to 20 digits; 1 for 0.
static inline UINTN DecimalDigitCount(UINT64 Value) {
  // log10(2) is about 1233 / 4096: the estimate is the count or one less.
  // Value | 1 counts 0 as one digit and crosses no power of ten that Value does not.
  UINTN Estimate = (BitLength(Value) * 1233) >> 12;
  return Estimate + ((Value | 1) >= gFormatPowersOfTen[Estimate] ? 1 : 0);
}

static inline UINTN HexDigitCount(UINT64 Value) { return (BitLength(Value) + 3) >> 2; }

// The digits of Value end just before End; 32-bit arithmetic once the value fits.
static inline void StoreDecimalDigits(CHAR8 *End, UINT64 Value) {
  while (Value > 0xFFFFFFFFULL) {
    UINT64 Quotient = Value / 100;
    End -= 2;
    StoreCharacters(End, gFormatDecimalPairs + 2 * (Value - Quotient * 100), 2);
    Value = Quotient;
  }
  UINT32 Small = (UINT32)Value;
  while (Small >= 100) {
    UINT32 Quotient = Small / 100;
    End -= 2;
    StoreCharacters(End, gFormatDecimalPairs + 2 * (Small - Quotient * 100), 2);
    Small = Quotient;
  }
  if (Small >= 10) {
    StoreCharacters(End - 2, gFormatDecimalPairs + 2 * Small, 2);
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
    StoreCharacters(End + 2, gFormatDecimalPairs + 2 * (Group % 100), 2);
    Value = Quotient;
  }
  StoreDecimalDigits(End, Value);
}

static inline void StoreHexDigits(CHAR8 *End, UINT64 Value, UINTN Count) {
  for (; Count >= 2; Count -= 2) {
    End -= 2;
    StoreCharacters(End, gFormatHexPairs.Text + 2 * (Value & 0xFF), 2);
    Value >>= 8;
  }
  if (Count != 0) {
    StoreCharacter(End - 1, gFormatHexPairs.Text[2 * (Value & 0xF) + 1]);
  }
}

#endif  // FORMAT_DIGITS_H_
