// The slot count of a format, read by the same parser that the engine uses so
// that the two cannot disagree.
#include "format/FormatDirective.h"

UINTN CountFormatArguments(const CHAR8 *Format) {
  if (Format == nullptr) {
    return 0;
  }
  FORMAT_ARGUMENTS Counter = {nullptr, 0};
  while (*Format != '\0') {
    if (*Format != '%') {
      Format++;
      continue;
    }
    FORMAT_DIRECTIVE Directive;
    Format = ParseDirective(Format + 1, &Directive, &Counter);
    if (Directive.Conversion == '\0') {
      break;
    }
    if (ConversionTakesArgument(Directive.Conversion)) {
      Counter.Taken++;
    }
    Format++;
  }
  return Counter.Taken;
}
