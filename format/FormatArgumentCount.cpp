// The slot count of a format, read by the same parser that the engine uses so
// that the two cannot disagree.
#include "format/FormatDirective.h"

UINTN CountFormatArguments(const CHAR8 *Format) {
  FORMAT_ARGUMENTS Counter = ArgumentsFrom(nullptr);
  FORMAT_DIRECTIVE Directive;
  // A NUL inside a directive ends the format.
  for (const CHAR8 *Conversion = Format != nullptr ? NextDirective(Format, &Directive, &Counter) : nullptr;
       Conversion != nullptr && *Conversion != '\0'; Conversion = NextDirective(Conversion + 1, &Directive, &Counter)) {
    if (ConversionTakesArgument(*Conversion)) {
      Counter.Taken++;
    }
  }
  return Counter.Taken;
}
