// One directive of a format, as the parser reads it, and the cursor over the
// argument slots that the parser and the conversions share.
#ifndef FORMAT_DIRECTIVE_H_
#define FORMAT_DIRECTIVE_H_

#include "format/Format.h"

typedef struct {
  BOOLEAN LeftJustify;
  BOOLEAN Sign;
  BOOLEAN Blank;
  BOOLEAN Comma;
  BOOLEAN Long;
  BOOLEAN Zero;
  BOOLEAN WidthSet;
  BOOLEAN PrecisionSet;
  // Exact unsigned 64-bit counts: an asterisk argument is taken whole, a run
  // of digits saturates at 2^64 - 1. The layout works on the differences
  // between them, so neither may be capped at the buffer's size.
  UINT64 Width;
  UINT64 Precision;
  // The character after the flags; NUL when the format ends inside the directive.
  CHAR8 Conversion;
} FORMAT_DIRECTIVE;

typedef struct {
  BASE_LIST Slots;
  UINTN Taken;
} FORMAT_ARGUMENTS;

static inline UINT64 TakeArgument(FORMAT_ARGUMENTS *Arguments) {
  UINT64 Value = Arguments->Slots != nullptr ? Arguments->Slots[Arguments->Taken] : 0;
  Arguments->Taken++;
  return Value;
}

// Reads the flags, width and precision that follow a percent sign (Format
// points just past it) into Directive, taking asterisk arguments from
// Arguments. Returns the address of the conversion character.
const CHAR8 *ParseDirective(const CHAR8 *Format, FORMAT_DIRECTIVE *Directive, FORMAT_ARGUMENTS *Arguments);

// TRUE for the conversions that consume an argument slot.
static inline bool ConversionTakesArgument(CHAR8 Conversion) {
  switch (Conversion) {
    case 'd': case 'u': case 'x': case 'X': case 'p':
    case 'c': case 's': case 'S': case 'a': case 'g': case 't': case 'r':
      return true;
    default:
      return false;
  }
}

#endif  // FORMAT_DIRECTIVE_H_
