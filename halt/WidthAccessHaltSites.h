// Halt sites of the width-coded access primitives (library 0x0001): an
// invalid width code stops the boot.
#ifndef WIDTH_ACCESS_HALT_SITES_H_
#define WIDTH_ACCESS_HALT_SITES_H_

#include "include/HaltSite.h"

enum : UINT32 {
  HALT_IO_READ_WIDTH = 0x00010133U,
  HALT_IO_WRITE_WIDTH = 0x00010170U,
  HALT_MEM_READ_WIDTH = 0x00010314U,
  HALT_MEM_WRITE_WIDTH = 0x00010355U,
};

inline constexpr HALT_SITE mWidthAccessHaltSites[] = {
    {HALT_IO_READ_WIDTH, "width-coded access: IoReadWidth given an invalid width code"},
    {HALT_IO_WRITE_WIDTH, "width-coded access: IoWriteWidth given an invalid width code"},
    {HALT_MEM_READ_WIDTH, "width-coded access: MemReadWidth given an invalid width code"},
    {HALT_MEM_WRITE_WIDTH, "width-coded access: MemWriteWidth given an invalid width code"},
};
static_assert(HaltSitesDistinct(mWidthAccessHaltSites), "one row per width-coded access halt code");

#endif  // WIDTH_ACCESS_HALT_SITES_H_
