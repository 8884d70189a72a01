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

// Reads a number given as a JSON number or as a "0x..." / decimal string;
// throws std::invalid_argument naming `what` otherwise.
uint64_t NumberFromJson(const nlohmann::json &value, const char *what);

}  // namespace dxesim
