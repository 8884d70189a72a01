// The one syntax of numbers in dxesim: its command line, its store and its
// scenarios all read them here.
//
// A number is decimal digits with no leading zero ("0", "1016"), or "0x" or
// "0X" followed by hex digits of either case ("0x3F8", "0X3f8", "0x00FF").
// Nothing else: no sign, no blank, no "_", no empty text, and no octal (a
// leading zero on a decimal, "010", is refused rather than read one way here
// and another there). In JSON a number may also be a non-negative integer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dxesim {

// The value, or why the input is not a number from min to max. The reason
// shows the input as given ("\"+1016\" has a sign: ...", "0x10000 is out of
// range 0..0xFFFF") and names no key: the caller puts the key in front.
struct NumberReading {
  uint64_t value = 0;
  std::string problem;
  bool Ok() const { return problem.empty(); }
};

NumberReading ReadNumberText(std::string_view text, uint64_t min = 0, uint64_t max = UINT64_MAX);
NumberReading ReadNumberJson(const nlohmann::json &value, uint64_t min = 0, uint64_t max = UINT64_MAX);

// "0..0xFFFF", "1..1000000": decimal up to 1000000, hex above.
std::string NumberRange(uint64_t min, uint64_t max);

}  // namespace dxesim
