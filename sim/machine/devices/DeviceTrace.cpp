#include "sim/machine/devices/DeviceTrace.h"

#include <stdexcept>
#include <string>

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

uint64_t NumberFromJson(const nlohmann::json &value, const char *what) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
    return value.get<uint64_t>();
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    try {
      uint64_t number = std::stoull(text, &used, 0);
      if (used == text.size() && !text.empty() && text[0] != '-') {
        return number;
      }
    } catch (const std::exception &) {
    }
  }
  throw std::invalid_argument(std::string(what) + ": expected a non-negative number or \"0x...\" text, got " +
                              value.dump());
}

}  // namespace dxesim
