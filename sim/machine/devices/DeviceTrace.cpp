#include "sim/machine/devices/DeviceTrace.h"

#include <stdexcept>
#include <string>

#include "sim/trace/Numbers.h"

namespace dxesim {

std::string TextFromBytes(const std::string &bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

uint64_t NumberFromJson(const nlohmann::json &value, const char *what, uint64_t max) {
  const NumberReading number = ReadNumberJson(value, 0, max);
  if (!number.Ok()) throw std::invalid_argument(std::string(what) + ": " + number.problem);
  return number.value;
}

}  // namespace dxesim
