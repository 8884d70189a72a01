// How the debug-output devices report what they see: one record of the
// model's trace per event, its fields added with the trace's record builder
// (Trace::Add("uart_line").Hex("uart", ...)). Without a trace a device
// records nothing.
#pragma once

#include <string>
#include <string_view>

#include "sim/trace/Trace.h"

namespace dxesim {

using DeviceTrace = Trace *;

// Bytes as trace text: each byte is one character (code points 0 to 255,
// UTF-8 encoded), so any byte string is valid JSON text and reads back exactly.
// Made in one allocation; the bytes' own string when they are all ASCII.
std::string TextFromBytes(std::string_view bytes);
std::string TextFromBytes(std::string &&bytes);

}  // namespace dxesim
