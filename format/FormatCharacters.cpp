// The small string helpers of the engine.
#include "format/FormatText.h"

const CHAR8 gFormatNullString[] = "<null string>";
static_assert(sizeof(gFormatNullString) - 1 == FORMAT_NULL_STRING_LENGTH, "length of the null text");

UINTN BoundedStringLength(const CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  return (UINTN)ScanText(String, FORMAT_MAX_STRING_LENGTH + 1);
}

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character) {
  return Count > 0 && Position < End ? PutRepeated(Position, End, (UINT64)Count, Character) : Position;
}
