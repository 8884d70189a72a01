// The directive parser: flags, width and precision in any order and number.
#include "format/FormatDirective.h"

static inline INTN Saturate(UINT64 Value) {
  return Value > FORMAT_MAX_BUFFER_SIZE ? (INTN)FORMAT_MAX_BUFFER_SIZE : (INTN)Value;
}

const CHAR8 *ParseDirective(const CHAR8 *Format, FORMAT_DIRECTIVE *Directive, FORMAT_ARGUMENTS *Arguments) {
  *Directive = FORMAT_DIRECTIVE{};
  Directive->Precision = 1;
  // Most directives are a bare conversion letter.
  CHAR8 First = *Format;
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
        AfterPeriod = TRUE;
        Directive->PrecisionSet = TRUE;
        break;
      case '*':
        if (AfterPeriod) {
          Directive->Precision = Saturate(TakeArgument(Arguments));
        } else {
          Directive->Width = Saturate(TakeArgument(Arguments));
          Directive->WidthSet = TRUE;
        }
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        if (Character == '0' && !AfterPeriod) {
          Directive->Zero = TRUE;
        }
        // Accumulated saturating, so any run of digits stays in range.
        UINT64 Number = 0;
        while (*Format >= '0' && *Format <= '9') {
          Number = Number * 10 + (UINT64)(*Format - '0');
          if (Number > FORMAT_MAX_BUFFER_SIZE) {
            Number = FORMAT_MAX_BUFFER_SIZE + 1;
          }
          Format++;
        }
        if (AfterPeriod) {
          Directive->Precision = Saturate(Number);
        } else {
          Directive->Width = Saturate(Number);
          Directive->WidthSet = TRUE;
        }
        continue;
      }
      default:
        Directive->Conversion = Character;
        return Format;
    }
    Format++;
  }
}
