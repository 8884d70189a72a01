/*
 * Looks a GUID up in a constant table by comparing it with each row in turn, and hands back the
 * text of the matching row. The table is never written, so a lookup needs no setup.
 */
#include "sim/trace/GuidNames.h"

#include "sim/trace/PlatformGuids.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {
struct GuidNameRow {
  const EFI_GUID *guid;
  const char *name;
};

constexpr GuidNameRow kGuidNames[] = {
    {&dxesim::kSetupVariableGuid, "SETUP_VARIABLE"},
    {&dxesim::kSetupSspVariableGuid, "SETUP_SSP_VARIABLE"},
    {&dxesim::kTriggerProtocolGuid, "TRIGGER_PROTOCOL"},
    {&dxesim::kConfigTokenProtocolGuid, "CONFIG_TOKEN_PROTOCOL"},
    {&dxesim::kHobListGuid, "HOB_LIST"},
    {&dxesim::kSharedHeapListProtocolGuid, "SHARED_HEAP_LIST_PROTOCOL"},
    {&dxesim::kHeapTransferHobGuid, "HEAP_TRANSFER_HOB"},
    {&dxesim::kPcdProtocolGuid, "PCD_PROTOCOL"},
    {&dxesim::kSmmCommunicationProtocolGuid, "SMM_COMMUNICATION_PROTOCOL"},
    {&dxesim::kDxeSmmReadyToLockProtocolGuid, "DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {&dxesim::kReadyToBootEventGroupGuid, "READY_TO_BOOT_GROUP"},
    {&dxesim::kS3TableHandoverGuid, "S3_TABLE_HANDOVER"},
};
}  // namespace

// The result points at a string literal, so it stays valid for the whole run and is not to be
// freed. Test it for null before making a std::string of it.
const char *GuidName(const EFI_GUID &guid) {
  for (const GuidNameRow &row : kGuidNames) {
    if (SameGuid(*row.guid, guid)) return row.name;
  }
  return nullptr;
}

}  // namespace dxesim
