#include "setup_mirror/SetupVariables.h"

#include "include/ByteAccess.h"
#include "include/FirmwareContext.h"
#include "include/Guids.h"

namespace {

// The firmware's GetVariable and SetVariable take non-const names; they never write them.
CHAR16 *NameArg(const CHAR16 *Name) { return const_cast<CHAR16 *>(Name); }

// A warning counts as success; a size other than the record's means the
// buffer does not hold the stored variable.
BOOLEAN ReadWholeVariable(const CHAR16 *Name, const EFI_GUID &Guid, void *Buffer, UINTN RecordSize) {
  SetBytes(Buffer, 0, RecordSize);
  UINTN DataSize = RecordSize;
  EFI_STATUS Status =
      mFirmwareContext.RuntimeServices->GetVariable(NameArg(Name), GuidArg(Guid), NULL, &DataSize, Buffer);
  return !EFI_ERROR(Status) && DataSize == RecordSize;
}

}  // namespace

BOOLEAN ReadSetupRecord(PLATFORM_SETUP_RECORD *Setup) {
  return ReadWholeVariable(SETUP_VARIABLE_NAME, gSetupVariableGuid, Setup->Bytes, sizeof(Setup->Bytes));
}

BOOLEAN ReadMirrorRecord(SETUP_SSP_RECORD *Mirror) {
  return ReadWholeVariable(SETUP_SSP_VARIABLE_NAME, gSetupSspVariableGuid, Mirror->Bytes, sizeof(Mirror->Bytes));
}

EFI_STATUS WriteMirrorRecord(SETUP_SSP_RECORD *Mirror) {
  return mFirmwareContext.RuntimeServices->SetVariable(NameArg(SETUP_SSP_VARIABLE_NAME), GuidArg(gSetupSspVariableGuid),
                                                       SETUP_SSP_ATTRIBUTES, sizeof(Mirror->Bytes), Mirror->Bytes);
}
