/*
 * Ends the boot when a pointer check has failed: the PointerProblem overload lets None through and
 * otherwise hands its wording to the text overload, which reports to Platform::EndByDriver.
 */
#include "sim/platform/PassedPointers.h"

#include <cstdio>

#include "sim/platform/Platform.h"

namespace dxesim {

bool PassedPointerIs(Platform &platform, const char *member, uintptr_t site, const char *what, const void *pointer,
                     PointerProblem problem) {
  return problem == PointerProblem::None ||
         PassedPointerIs(platform, member, site, what, pointer, PointerProblemText(problem));
}

bool PassedPointerIs(Platform &platform, const char *member, uintptr_t site, const char *what, const void *pointer,
                     const char *problem) {
  const auto address = reinterpret_cast<uint64_t>(pointer);
  // A fixed buffer owns nothing that a jump out of EndByDriver could leak; longer text is cut at
  // 159 characters.
  char text[160];
  std::snprintf(text, sizeof text, "passed %s %s 0x%llx that %s", member, what,
                static_cast<unsigned long long>(address), problem);
  platform.EndByDriver(member, site, address, text);
  return false;
}

}  // namespace dxesim
