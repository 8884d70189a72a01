/*
 * Turns raw bytes into UTF-8 text, counting the bytes from 0x80 up first: none means the string
 * can be passed on, otherwise each adds one byte to the reserved size.
 */
#include "sim/machine/devices/DeviceTrace.h"

#include <string>
#include <utility>

namespace dxesim {

namespace {

size_t HighBytes(std::string_view bytes) {
  size_t high = 0;
  for (unsigned char byte : bytes) high += byte >> 7;
  return high;
}

}  // namespace

std::string TextFromBytes(std::string &&bytes) {
  if (HighBytes(bytes) == 0) return std::move(bytes);
  return TextFromBytes(std::string_view(bytes));
}

std::string TextFromBytes(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + HighBytes(bytes));
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // Two bytes for one: 0xE9 becomes 0xC3 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace dxesim
