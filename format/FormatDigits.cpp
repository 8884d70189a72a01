// The digit tables that every file writing digits shares.
#include "format/FormatDigits.h"

// "00" to "99", so a decimal number costs one division per two digits.
const CHAR8 gFormatDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

static constexpr HEX_PAIRS MakeHexPairs() {
  constexpr CHAR8 Digits[] = "0123456789ABCDEF";
  HEX_PAIRS Pairs = {};
  for (int Byte = 0; Byte < 256; Byte++) {
    Pairs.Text[2 * Byte] = Digits[Byte >> 4];
    Pairs.Text[2 * Byte + 1] = Digits[Byte & 0xF];
  }
  return Pairs;
}
const HEX_PAIRS gFormatHexPairs = MakeHexPairs();

// 10^0 to 10^19.
const UINT64 gFormatPowersOfTen[20] = {1ULL,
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

