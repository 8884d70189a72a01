// Chipset I/O ports that the setup mirror's reset and late setting touch.
#ifndef PLATFORM_PORTS_H_
#define PLATFORM_PORTS_H_

#include "include/UefiBaseTypes.h"

// Reset control: 0x06 asks for a warm reset.
inline constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
inline constexpr UINT8 RESET_CONTROL_WARM_RESET = 0x06;

// Power-management registers: select with the index port, then read or write the data port.
inline constexpr UINT16 PM_INDEX_PORT = 0xCD6;
inline constexpr UINT16 PM_DATA_PORT = 0xCD7;
inline constexpr UINT8 PM_LATE_SETTING_REGISTER = 0xBB;
inline constexpr UINT8 PM_LATE_SETTING_BIT = 0x40;

#endif  // PLATFORM_PORTS_H_
