// The shared heap list, the first library start-up step: borrowed from the module that
// published it first, or built from the HOBs and published by this driver.
#include "include/FirmwareContext.h"
#include "include/Guids.h"
#include "halt/HaltCode.h"
#include "heap/HeapList.h"

LIST_ENTRY *mHeapListHead;
SHARED_HEAP_LIST_PROTOCOL mHeapListInstance = {SHARED_HEAP_LIST_FIRST_WORD, {nullptr, nullptr}};

void StartSharedHeapList(void) {
  EFI_BOOT_SERVICES *BootServices = mFirmwareContext.BootServices;

  void *Interface = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(GuidArg(gSharedHeapListProtocolGuid), nullptr, &Interface);
  // A reply without an interface, whatever its status, finds nothing.
  if (!EFI_ERROR(Status) && Interface != nullptr) {
    // The publisher's list already holds every imported buffer.
    mHeapListHead = &((SHARED_HEAP_LIST_PROTOCOL *)Interface)->HeapList;
    return;
  }

  InitializeListHead(&mHeapListInstance.HeapList);
  mHeapListHead = &mHeapListInstance.HeapList;
  // The list is complete before any other module can find it.
  ImportHeapHobs();

  EFI_HANDLE Handle = nullptr;
  Status = BootServices->InstallProtocolInterface(&Handle, GuidArg(gSharedHeapListProtocolGuid),
                                                  EFI_NATIVE_INTERFACE, &mHeapListInstance);
  if (Status != EFI_SUCCESS) {
    // Released by a debugger, the driver goes on with its unpublished list.
    HaltWithCode(HALT_HEAP_INSTALL_FAILED);
  }
}
