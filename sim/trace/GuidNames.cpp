#include "sim/trace/GuidNames.h"

#include "include/Guids.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {
struct GuidNameRow {
  const EFI_GUID *guid;
  const char *name;
};

constexpr GuidNameRow kGuidNames[] = {
    {&gSetupVariableGuid, "SETUP_VARIABLE"},
    {&gSetupSspVariableGuid, "SETUP_SSP_VARIABLE"},
    {&gTriggerProtocolGuid, "TRIGGER_PROTOCOL"},
    {&gConfigTokenProtocolGuid, "CONFIG_TOKEN_PROTOCOL"},
    {&gEfiHobListGuid, "HOB_LIST"},
    {&gSharedHeapListProtocolGuid, "SHARED_HEAP_LIST_PROTOCOL"},
    {&gHeapTransferHobGuid, "HEAP_TRANSFER_HOB"},
    {&gPcdProtocolGuid, "PCD_PROTOCOL"},
    {&gEfiSmmCommunicationProtocolGuid, "SMM_COMMUNICATION_PROTOCOL"},
    {&gEfiDxeSmmReadyToLockProtocolGuid, "DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {&gEfiEventReadyToBootGuid, "READY_TO_BOOT_GROUP"},
    {&gS3TableHandoverGuid, "S3_TABLE_HANDOVER"},
};
}  // namespace

const char *GuidName(const EFI_GUID &guid) {
  for (const GuidNameRow &row : kGuidNames) {
    if (SameGuid(*row.guid, guid)) return row.name;
  }
  return nullptr;
}

}  // namespace dxesim
