// Names kept for the life of the process, for trace records that hold a
// name by pointer (RecordBuilder::Name): a name found at run time, such as a
// notify function's symbol, is copied once and every later record of it
// copies nothing.
#pragma once

#include <string_view>

namespace dxesim {

// The kept copy of `name`, the same pointer for the same text; null when the
// text is not a name a record may hold by pointer (empty, or not printable
// ASCII without quote or backslash).
const char *KeptName(std::string_view name);

}  // namespace dxesim
