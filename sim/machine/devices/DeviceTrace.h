// How the debug-output devices report what they see: one JSON record per
// event, with "kind" and the event's fields; the model's trace adds "boot"
// and "seq".
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace dxesim {

using DeviceTrace = std::function<void(nlohmann::json record)>;

// Bytes as trace text: each byte is one character (code points 0 to 255,
// UTF-8 encoded), so any byte string is valid JSON text and reads back exactly.
std::string TextFromBytes(const std::string &bytes);

// A number from 0 to max read as sim/trace/Numbers.h says; otherwise
// std::invalid_argument "WHAT: why".
uint64_t NumberFromJson(const nlohmann::json &value, const char *what, uint64_t max = UINT64_MAX);

}  // namespace dxesim
