/*
 * Implements the helpers the subcommands share: the colour decision, checked number reading and
 * notes on standard error. Both number functions go through ReadNumberText, so options and numbers
 * inside arguments follow the same syntax and differ only in how a refusal is reported.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "Commands.h"
#include "sim/trace/Numbers.h"

namespace dxesim::tool {

// Checked in order of strength: the explicit option, then the environment, and the terminal test
// last.
bool UseColour(const ToolOptions &tool, int fd) {
  if (tool.colour == "always") return true;
  if (tool.colour == "never") return false;
  const char *noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  const char *term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(fd) != 0;
}

CLI::Validator NumberIn(uint64_t min, uint64_t max) {
  return CLI::Validator(
      [min, max](std::string &text) {
        // CLI11 takes an empty string as acceptance and other text as the refusal. The argument is
        // rewritten in place, so 0xF89 goes on as 3977.
        const NumberReading number = ReadNumberText(text, min, max);
        if (!number.Ok()) return number.problem;
        text = std::to_string(number.value);
        return std::string();
      },
      NumberRange(min, max));
}

uint64_t NumberArgument(std::string_view text, const std::string &what, uint64_t min, uint64_t max) {
  const NumberReading number = ReadNumberText(text, min, max);
  if (!number.Ok()) throw UsageError(what + ": " + number.problem);
  return number.value;
}

void Note(const ToolOptions &tool, const std::string &text) {
  if (!tool.quiet) std::cerr << "dxesim: " << text << '\n';
}

}  // namespace dxesim::tool
