// The conversion families of the engine, one file each, and the layout of a
// text that they share. Each takes the output position and end and returns
// the new position.
#ifndef FORMAT_CONVERSIONS_H_
#define FORMAT_CONVERSIONS_H_

#include "format/FormatDirective.h"
#include "format/FormatWriter.h"

// Digits of a number cut at the end, and the texts of %g and %t, are built
// here.
#define FORMAT_SCRATCH_SIZE 38

// Lays out Length characters of Text as a text of this directive: a set
// precision cuts a longer text and puts blanks in front of a shorter one.
// DefaultMinimum is the minimum when no precision is set.
CHAR8 *ConvertText(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const CHAR8 *Text, UINT64 Length,
                   UINT64 DefaultMinimum);

// The same for Length 16-bit characters, each stored as its low 8 bits, with
// no minimum when no precision is set.
CHAR8 *ConvertWideText(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Text,
                       UINT64 Length);

// A number's field cut at the end: leading blanks, the prefix (none when 0),
// zeros, the digits, trailing blanks.
CHAR8 *PutNumberField(CHAR8 *Position, CHAR8 *End, UINT64 LeadingBlanks, CHAR8 Prefix, UINT64 Zeros, const CHAR8 *Digits,
                      UINT64 DigitCount, UINT64 TrailingBlanks);

// %s and %S: a NUL-terminated 16-bit string, each character stored as its low 8 bits.
CHAR8 *ConvertWideString(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *String);

// The conversions kept out of the walk, of the directive's conversion
// character and its slot: %s and %S, and %g, %t, %r (an EFI_GUID, an
// EFI_TIME, an EFI_STATUS).
CHAR8 *ConvertFirmwareValue(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, UINT64 Argument);

// The name of a status value, or null when it has none.
const CHAR8 *StatusName(EFI_STATUS Status);

// "<null string>", the text of a null %s, %S or %a.
extern const CHAR8 gFormatNullString[];
#define FORMAT_NULL_STRING_LENGTH 13

#endif  // FORMAT_CONVERSIONS_H_
