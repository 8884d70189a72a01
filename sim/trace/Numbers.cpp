/*
 * Reads a number from text or from a JSON value, giving either the value or a sentence that says
 * why there is none. JSON strings go through the text reader, so both inputs follow one syntax,
 * and both readers end in the same range check. An empty problem text means success, so each
 * failing path must supply a non-empty one.
 */
#include "sim/trace/Numbers.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "sim/trace/JsonDocument.h"

namespace dxesim {

namespace {

// The limit itself is still decimal: 1000000 is shown as it is, 1000001 as 0xF4241.
constexpr uint64_t kDecimalShownUpTo = 1000000;

std::string Shown(uint64_t value) {
  return value <= kDecimalShownUpTo ? std::to_string(value) : fmt::format("0x{:X}", value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

NumberReading Problem(std::string text) { return NumberReading{0, std::move(text)}; }

// Both bounds are included. The message repeats the input as given, not the parsed value, so hex
// stays hex.
NumberReading InRange(uint64_t value, std::string_view given, uint64_t min, uint64_t max) {
  if (value < min || value > max) {
    return Problem(fmt::format("{} is out of range {}", given, NumberRange(min, max)));
  }
  return NumberReading{value, {}};
}

// The text as a JSON string, for messages: blanks and control characters show.
std::string Quoted(std::string_view text) { return QuoteJson(nlohmann::json(std::string(text))); }

// The text as it is, or its start and length when it is long.
std::string Shown(std::string_view text) { return text.size() <= kMostQuoted ? std::string(text) : Quoted(text); }

// The reason a text is no number, for text that has neither digits only nor 0x and hex digits.
std::string Malformed(std::string_view text) {
  if (text.empty()) return "an empty text is not a number";
  const std::string quoted = Quoted(text);
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return quoted + " has a blank: write the number alone";
    }
  }
  if (text[0] == '+' || text[0] == '-') return quoted + " has a sign: numbers have none";
  return quoted + " is not a number: write decimal digits, or 0x and hex digits";
}

}  // namespace

std::string NumberRange(uint64_t min, uint64_t max) { return Shown(min) + ".." + Shown(max); }

NumberReading ReadNumberText(std::string_view text, uint64_t min, uint64_t max) {
  uint64_t value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2)) {
      const int digit = HexDigit(c);
      if (digit < 0) return Problem(Malformed(text));
      // Asked before the shift: if the top four bits are in use, one more digit would push them
      // out. Sixteen digits F fit, a seventeenth is refused, and leading zeros cost nothing.
      if (value >> 60 != 0) return Problem(Shown(text) + " is beyond 64 bits");
      value = value << 4 | uint64_t(digit);
    }
    return InRange(value, text, min, max);
  }
  for (char c : text) {
    if (c < '0' || c > '9') return Problem(Malformed(text));
  }
  // The loop above accepts an empty text, so it is refused here. A bare "0x" is too short for the
  // hex branch and already failed on its x.
  if (text.empty()) return Problem(Malformed(text));
  if (text.size() > 1 && text[0] == '0') {
    return Problem(Quoted(text) + " has a leading zero: there is no octal; write decimal without it, or 0x for hex");
  }
  for (char c : text) {
    const uint64_t digit = uint64_t(c - '0');
    // Tests for overflow without causing it. After 1844674407370955161 a digit 5 still fits,
    // giving exactly UINT64_MAX; a 6 lowers the limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return Problem(Shown(text) + " is beyond 64 bits");
    value = value * 10 + digit;
  }
  return InRange(value, text, min, max);
}

NumberReading ReadNumberJson(const nlohmann::json &value, uint64_t min, uint64_t max) {
  // The unsigned test must come before the signed read, or a value above INT64_MAX could be taken
  // for a negative one.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0) {
    return Problem(value.dump() + " is negative");
  }
  if (value.is_number_integer()) return InRange(value.get<uint64_t>(), value.dump(), min, max);
  if (value.is_number_float()) return Problem(value.dump() + " is not a whole number");
  if (value.is_string()) return ReadNumberText(value.get<std::string>(), min, max);
  return Problem(QuoteJson(value) + " is not a number: write an integer, or a string of decimal digits or 0x and hex digits");
}

}  // namespace dxesim
