// Halt sites of the shared heap list (library 0x0007).
#ifndef HEAP_HALT_SITES_H_
#define HEAP_HALT_SITES_H_

#include "include/HaltSite.h"

// Codes that the shared heap list passes to HaltWithCode, each paired below with its description.
// AddHeapBufferNode picks the runtime or boot pool code by the header's PoolSelector;
// StartSharedHeapList raises the install code once its list is built.
enum : UINT32 {
  HALT_HEAP_INSTALL_FAILED = 0x00070268U,
  HALT_HEAP_RUNTIME_POOL_FAILED = 0x00070177U,
  HALT_HEAP_BOOT_POOL_FAILED = 0x00070180U,
};

inline constexpr HALT_SITE mHeapHaltSites[] = {
    {HALT_HEAP_INSTALL_FAILED, "shared heap list: InstallProtocolInterface of SHARED_HEAP_LIST_PROTOCOL failed"},
    {HALT_HEAP_RUNTIME_POOL_FAILED, "shared heap list: no runtime pool for a heap buffer node"},
    {HALT_HEAP_BOOT_POOL_FAILED, "shared heap list: no boot-services pool for a heap buffer node"},
};
static_assert(HaltSitesDistinct(mHeapHaltSites), "one row per shared heap list halt code");

#endif  // HEAP_HALT_SITES_H_
