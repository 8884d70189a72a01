// PLACEHOLDER until the format engine lands: delete this file then.
#include "Format.h"
UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *, BASE_LIST) { if (Buffer && BufferSize) Buffer[0] = 0; return 0; }
UINTN PrintToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *, ...) { if (Buffer && BufferSize) Buffer[0] = 0; return 0; }
UINTN BoundedStringLength(const CHAR8 *) { return 0; }
CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *, INTN, CHAR8) { return Position; }
