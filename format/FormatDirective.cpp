// The directive parser: flags, width and precision in any order and number.
#include "format/FormatDirective.h"

// Reads what follows a percent sign one character at a time, until a character that is no flag,
// digit, period or asterisk becomes the conversion. A later width or precision replaces an earlier
// one, and asterisks take their slots in order of appearance.
#define MAX_COUNT 0xFFFFFFFFFFFFFFFFULL

const CHAR8 *ParseDirective(const CHAR8 *Format, FORMAT_DIRECTIVE *Directive, FORMAT_ARGUMENTS *Arguments) {
  *Directive = FORMAT_DIRECTIVE{};
  Directive->Precision = 1;
  // Most directives are a bare conversion letter.
  CHAR8 First = *Format;
  // The letter l is a flag, so "%ld" has to go through the loop.
  if (First >= 'a' && First <= 'z' && First != 'l') {
    Directive->Conversion = First;
    return Format;
  }
  BOOLEAN AfterPeriod = FALSE;

  for (;;) {
    CHAR8 Character = *Format;
    switch (Character) {
      case '-':
        Directive->LeftJustify = TRUE;
        break;
      case '+':
        Directive->Sign = TRUE;
        break;
      case ' ':
        Directive->Blank = TRUE;
        break;
      case ',':
        Directive->Comma = TRUE;
        break;
      case 'l':
      case 'L':
        Directive->Long = TRUE;
        break;
      case '.':
        // Stays set, so later numbers and asterisks are precisions; a lone period leaves the
        // precision at 1.
        AfterPeriod = TRUE;
        Directive->PrecisionSet = TRUE;
        break;
      case '*':
        if (AfterPeriod) {
          Directive->Precision = TakeArgument(Arguments);
        } else {
          Directive->Width = TakeArgument(Arguments);
          Directive->WidthSet = TRUE;
        }
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        // The 0 is also the first digit of the width: "%08x" sets Zero and width 8.
        if (Character == '0' && !AfterPeriod) {
          Directive->Zero = TRUE;
        }
        // Accumulated saturating at 2^64 - 1, so any run of digits stays in range.
        UINT64 Number = 0;
        while (*Format >= '0' && *Format <= '9') {
          UINT64 Digit = (UINT64)(*Format - '0');
          Number = Number <= (MAX_COUNT - Digit) / 10 ? Number * 10 + Digit : MAX_COUNT;
          Format++;
        }
        if (AfterPeriod) {
          Directive->Precision = Number;
        } else {
          Directive->Width = Number;
          Directive->WidthSet = TRUE;
        }
        // Format already stands past the digits; the step below would skip a character.
        continue;
      }
      default:
        // A NUL ends up here too, so the caller must test for it before stepping on.
        Directive->Conversion = Character;
        return Format;
    }
    Format++;
  }
}
