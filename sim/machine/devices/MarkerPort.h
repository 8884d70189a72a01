// Capture of the marker port stream: a 32-bit "_STR" opens a message, 8-bit
// writes are its bytes, a 32-bit "_END" closes it and the text goes to the
// trace as one "debug_marker" record. Writes outside a frame are not the
// capture's (the port is usually the POST-code port 0x80 as well).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/devices/DeviceTrace.h"
#include "sim/trace/MarkerFrame.h"

namespace dxesim {

class MarkerPortCapture {
 public:
  static constexpr uint32_t kStartMarker = kMarkerFrameStart;
  static constexpr uint32_t kEndMarker = kMarkerFrameEnd;
  // Room for a message and for the messages of a boot with debug print on
  // (three of about 60 bytes).
  static constexpr size_t kTypicalMessage = 128;
  static constexpr size_t kTypicalMessages = 8;

  MarkerPortCapture(uint16_t port, DeviceTrace trace) : port_(port), trace_(trace) {}

  // True when the write belonged to a frame (marker or message byte).
  bool OnIoWrite(uint16_t port, uint32_t width, uint32_t value);
  // At the end of a boot: a frame still open goes out marked unterminated.
  void Flush();

  uint16_t Port() const { return port_; }
  const std::vector<std::string> &Messages() const { return messages_; }

 private:
  uint16_t port_;
  DeviceTrace trace_;
  bool inFrame_ = false;
  std::string text_;
  std::vector<std::string> messages_;
};

}  // namespace dxesim
