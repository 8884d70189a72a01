// Readable names of the GUIDs the platform knows, for the trace and the log.
#pragma once

#include "include/UefiBaseTypes.h"

namespace dxesim {

// "TRIGGER_PROTOCOL", "Setup variable", ...; null when unknown.
const char *GuidName(const EFI_GUID &guid);

}  // namespace dxesim
