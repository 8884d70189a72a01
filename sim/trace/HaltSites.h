// The driver's halt sites by code, for people reading a log or a timeline:
// which library stopped the boot, where, and on what condition.
#pragma once

#include <cstdint>
#include <string>

namespace dxesim {

// "shared heap list: ..." for a known code, else "unknown halt site".
std::string HaltSiteText(uint64_t code);
// The code as the display shows it: eight hex digits, "0x00070268".
std::string HaltCodeText(uint64_t code);

}  // namespace dxesim
