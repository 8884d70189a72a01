// The platform's PCD protocol, located once and cached.
#include "FirmwareContext.h"
#include "Guids.h"
#include "S3Lib.h"
#include "S3LibState.h"

void *FindPcdProtocol(void) {
  if (mPcdProtocol != nullptr) {
    return mPcdProtocol;
  }
  // A failed look-up leaves the cache null, so the next call tries again.
  (void)mFirmwareContext.BootServices->LocateProtocol(GuidArg(gPcdProtocolGuid), nullptr, (void **)&mPcdProtocol);
  return mPcdProtocol;
}
