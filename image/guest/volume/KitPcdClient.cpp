// Token 575 for the kit's modules beside the PCD layer: asked of the PCD
// protocol, which the layer answers (and reports), once the layer is there.
#include "sim/trace/PlatformGuids.h"
#include "KitContext.h"
#include "KitPcdLayerMark.h"
#include "s3lib/PcdProtocol.h"

extern "C" UINT64 KitPcdPrivateData(void) {
  void *Mark = nullptr;
  if (EFI_ERROR(mKitBootServices->LocateProtocol(dxesim::MutableGuid(gKitPcdLayerMarkGuid), nullptr, &Mark))) {
    return 0;  // the layer never ran (it waits for the driver's dispatch)
  }
  PCD_PROTOCOL *Pcd = nullptr;
  if (EFI_ERROR(mKitBootServices->LocateProtocol(dxesim::MutableGuid(dxesim::kPcdProtocolGuid), nullptr, (void **)&Pcd))) {
    return 0;
  }
  return Pcd->Get64(PCD_TOKEN_S3_LIB_PRIVATE_DATA);
}
