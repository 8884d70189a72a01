// The conversion families of the engine, one file each.
#ifndef FORMAT_CONVERSIONS_H_
#define FORMAT_CONVERSIONS_H_

#include "format/FormatDirective.h"
#include "format/FormatWriter.h"

// Digits of numbers and the nested texts of %g, %t and the %r fallback are
// built here, at most 37 characters and a NUL.
#define FORMAT_SCRATCH_SIZE 38

// %d %u %x %X %p with the value's slot.
void ConvertNumber(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, UINT64 Value);

// Lays out Length 8-bit characters of Text as a text of this directive.
// DefaultMinimum is the minimum when no precision is set.
void ConvertText(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *Text, INTN Length,
                 INTN DefaultMinimum);
// %a: a NUL-terminated 8-bit string, or its null text.
void ConvertAsciiString(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *String);
// %s and %S: a NUL-terminated 16-bit string, each character stored as its low 8 bits.
void ConvertWideString(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const UINT8 *String);
// %c: the low 16 bits of the slot as a text of one character.
void ConvertCharacter(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, UINT64 Value);

// %g, %t and %r.
void ConvertGuid(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const UINT8 *Guid);
void ConvertTime(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const UINT8 *Time);
void ConvertStatus(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, EFI_STATUS Status);

// The name of a status value, or null when it has none.
const CHAR8 *StatusName(EFI_STATUS Status);

// A line feed or carriage return at LineEnd becomes "\r\n" or "\r"; returns
// the format position after the characters it used up.
const CHAR8 *ConvertLineEnd(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *LineEnd);

#endif  // FORMAT_CONVERSIONS_H_
