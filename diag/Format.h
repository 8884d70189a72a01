// The bounded format engine.
#ifndef FORMAT_H_
#define FORMAT_H_

#include "UefiServices.h"

// An argument list: one 64-bit slot per argument, in the order the format's
// directives consume them. 32-bit conversions read the low half of a slot.
typedef const UINT64 *BASE_LIST;

extern "C" {
UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments);
UINTN PrintToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN BoundedStringLength(const CHAR8 *String);
CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character);
}

#endif  // FORMAT_H_
