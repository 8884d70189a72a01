// The two small string helpers of the engine.
#include "FormatWriter.h"

// Measures strings up to a cap and fills character runs through FillRun.
UINTN BoundedStringLength(const CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (String[Length] != '\0') {
    // Reached only on a non-NUL character: a string of exactly the limit returns its length, a
    // longer one limit plus one.
    if (Length == FORMAT_MAX_STRING_LENGTH) {
      return FORMAT_MAX_STRING_LENGTH + 1;
    }
    Length++;
  }
  return Length;
}

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character) {
  return FillRun(Position, End, Count, Character);
}
