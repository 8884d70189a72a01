// The platform's PCD protocol, located once and cached.
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "s3lib/S3Lib.h"
#include "s3lib/S3LibState.h"

void *FindPcdProtocol(void) {
  if (mPcdProtocol != nullptr) {
    return mPcdProtocol;
  }
  // A failed look-up leaves the cache null, so the next call tries again.
  (void)mFirmwareContext.BootServices->LocateProtocol(GuidArg(gPcdProtocolGuid), nullptr, (void **)&mPcdProtocol);
  return mPcdProtocol;
}
