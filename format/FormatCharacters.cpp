// The two small string helpers of the engine.
#include "format/FormatWriter.h"

UINTN BoundedStringLength(const CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  // Eight characters per limit test: every format is scanned by this first.
  UINTN Length = 0;
  while (Length + 8 <= FORMAT_MAX_STRING_LENGTH) {
    for (UINTN Index = 0; Index < 8; Index++) {
      if (String[Length + Index] == '\0') {
        return Length + Index;
      }
    }
    Length += 8;
  }
  while (String[Length] != '\0') {
    if (Length == FORMAT_MAX_STRING_LENGTH) {
      return FORMAT_MAX_STRING_LENGTH + 1;
    }
    Length++;
  }
  return Length;
}

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character) {
  return Count > 0 ? FillRun(Position, End, (UINT64)Count, Character) : Position;
}
