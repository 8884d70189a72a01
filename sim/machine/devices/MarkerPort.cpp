#include "sim/machine/devices/MarkerPort.h"


namespace dxesim {

bool MarkerPortCapture::OnIoWrite(uint16_t port, uint32_t width, uint32_t value) {
  if (port != port_) {
    return false;
  }
  if (width == 32 && value == kStartMarker) {
    // A start inside an open frame: the open one is cut off where it stands.
    if (inFrame_) {
      Flush();
    }
    inFrame_ = true;
    text_.clear();
    // Room for a message at once, and for a boot's messages.
    text_.reserve(kTypicalMessage);
    if (messages_.empty()) messages_.reserve(kTypicalMessages);
    return true;
  }
  if (!inFrame_) {
    return false;
  }
  if (width == 32 && value == kEndMarker) {
    inFrame_ = false;
    messages_.push_back(text_);
    if (trace_) {
      trace_->Add("debug_marker").Hex("port", port_).Str("text", TextFromBytes(text_));
    }
    return true;
  }
  if (width == 8) {
    text_.push_back(static_cast<char>(value));
    return true;
  }
  return false;
}

void MarkerPortCapture::Flush() {
  if (!inFrame_) {
    return;
  }
  inFrame_ = false;
  messages_.push_back(text_);
  if (trace_) {
    trace_->Add("debug_marker").Hex("port", port_).Str("text", TextFromBytes(text_)).Bool("unterminated", true);
  }
}

}  // namespace dxesim
