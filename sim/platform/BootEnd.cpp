#include "sim/platform/BootEnd.h"

#include <iterator>

namespace dxesim {

namespace {

// In the order of the enumerators.
constexpr std::string_view kEndReasonNames[] = {"completed", "reset", "halt", "hang", "exception"};
static_assert(std::size(kEndReasonNames) == size_t(EndReason::Exception) + 1);

}  // namespace

std::string_view EndReasonName(EndReason reason) { return kEndReasonNames[size_t(reason)]; }

std::optional<EndReason> EndReasonNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kEndReasonNames); i++) {
    if (kEndReasonNames[i] == name) return EndReason(i);
  }
  return std::nullopt;
}

}  // namespace dxesim
