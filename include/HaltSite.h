// One halt site of a library: the code its display shows when the boot stops
// there, and what stopped it, for people reading a log or a timeline. Each
// library that halts lists its sites in one table of its own.
#ifndef HALT_SITE_H_
#define HALT_SITE_H_

#include "include/UefiBaseTypes.h"

typedef struct {
  UINT32 Code;
  const char *Text;
} HALT_SITE;

// A library's table names each of its codes once.
template <UINTN N>
constexpr bool HaltSitesDistinct(const HALT_SITE (&Sites)[N]) {
  for (UINTN I = 0; I < N; I++) {
    for (UINTN J = I + 1; J < N; J++) {
      if (Sites[I].Code == Sites[J].Code) {
        return false;
      }
    }
  }
  return true;
}

#endif  // HALT_SITE_H_
