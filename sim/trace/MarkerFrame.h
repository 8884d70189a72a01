// How the marker port stream frames a message: a 32-bit "_STR" opens it,
// 8-bit writes are its bytes, a 32-bit "_END" closes it. Known to the
// capture on the machine and to the readable log, which holds a frame's
// port lines back behind its decoded text.
#pragma once

#include <cstdint>

namespace dxesim {

inline constexpr uint32_t kMarkerFrameStart = 0x5F535452;  // "_STR"
inline constexpr uint32_t kMarkerFrameEnd = 0x5F454E44;    // "_END"

}  // namespace dxesim
