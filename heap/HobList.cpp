// The HOB list lookup: found once in the configuration table, then cached.
#include "include/ByteAccess.h"
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "heap/HeapList.h"

void *mHobList;

void *FindHobList(void) {
  if (mHobList != nullptr) {
    return mHobList;
  }
  const EFI_SYSTEM_TABLE *SystemTable = mFirmwareContext.SystemTable;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidEquals(&Entry->VendorGuid, &gEfiHobListGuid)) {
      mHobList = Entry->VendorTable;
      return mHobList;
    }
  }
  // Not cached: a later call searches again.
  return nullptr;
}
