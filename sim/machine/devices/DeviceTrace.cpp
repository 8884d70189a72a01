/*
 * Turns raw device bytes into valid UTF-8 for the trace.
 */
#include "sim/machine/devices/DeviceTrace.h"

#include <string>

namespace dxesim {

std::string TextFromBytes(const std::string &bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the next.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace dxesim
