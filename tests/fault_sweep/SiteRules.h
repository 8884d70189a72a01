// What a failing firmware service call must lead to, by call site. A site is
// named from the service record of a fault-free boot ("CreateEvent
// SetupMirrorTokenCallBack", "GetVariable KivSetupSSP in a callback"), and
// each site's row says how the boot ends when the call fails: with a halt
// (unless a debugger releases it) and afterwards as the fault-free boot, or
// without the reset that the fault-free boot would have made, or with the
// reset through port 0xCF9 instead of ResetSystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/trace/Trace.h"
#include "include/UefiBaseTypes.h"

namespace faultsweep {

enum class After {
  kAsFaultFree,  // the boot ends as the fault-free boot does
  kNoReset,      // the reset of the fault-free boot does not happen: "completed"
  kPortReset,    // ResetSystem returned: port 0xCF9 resets
};

struct SiteRule {
  const char *site;
  uint32_t haltOnError;  // 0: no halt
  After afterError;
  bool warningTreatedApart;  // the driver tells a warning from success or from an error here
  uint32_t haltOnWarning;
  After afterWarning;
};

// The row for a site, or null when no row names it (a new call site of the
// driver needs a row before the sweep passes).
const SiteRule *FindSiteRule(const std::string &site);

// The site of the ordinal-th call of `service` in `boot` of a recorded trace;
// empty when the trace holds no such call.
std::string SiteOf(const dxesim::Trace &trace, uint32_t boot, const std::string &service, uint64_t ordinal);

// An error status that the service really returns.
EFI_STATUS ErrorFor(const std::string &service);

}  // namespace faultsweep
