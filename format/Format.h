// The bounded format engine.
//
// Every argument of a format is passed as one 64-bit value: callers of
// PrintToBuffer (and of DebugPrint) cast integers to UINT64 and pass pointers
// as pointers; 32-bit conversions read the low half of the slot.
#ifndef FORMAT_H_
#define FORMAT_H_

#include <stdarg.h>

#include "include/UefiServices.h"

// An argument list: one 64-bit slot per argument, in the order the format's
// directives consume them. 32-bit conversions read the low half of a slot.
// A null list reads as all zeros.
typedef const UINT64 *BASE_LIST;

// Largest output buffer, NUL included, and longest format the engine accepts.
#define FORMAT_MAX_BUFFER_SIZE   1000000ULL
#define FORMAT_MAX_STRING_LENGTH 1000000ULL
// Most arguments PrintToBuffer and DebugPrint gather; a format that needs more
// is refused.
#define FORMAT_MAX_ARGUMENTS 32

extern "C" {
UINTN FormatToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments);
UINTN PrintToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN BoundedStringLength(const CHAR8 *String);
CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character);
// The number of 64-bit slots the format consumes: one per asterisk and one per
// d u x X p c s S a g t r conversion. A null format consumes none.
UINTN CountFormatArguments(const CHAR8 *Format);
// Takes the arguments Format consumes from Marker, one 64-bit slot each, into
// Slots (room for FORMAT_MAX_ARGUMENTS); FALSE, with nothing taken, when the
// format consumes more than that.
BOOLEAN GatherFormatArguments(const CHAR8 *Format, va_list Marker, UINT64 *Slots);
}

#endif  // FORMAT_H_
