// One node of the shared heap list: pool memory for the header copy and the
// data, linked at the tail so the list keeps the order of the HOBs.
#include "include/ByteAccess.h"
#include "include/FirmwareContext.h"
#include "halt/HaltCode.h"
#include "heap/HeapList.h"

EFI_STATUS AddHeapBufferNode(const HEAP_BUFFER_HEADER *Header, void **NodeOut) {
  const UINT8 *HeaderBytes = (const UINT8 *)Header;
  // 64-bit arithmetic: a 32-bit Size plus the fixed part cannot overflow.
  UINTN NodeSize = (UINTN)ReadUnaligned32(HeaderBytes + offsetof(HEAP_BUFFER_HEADER, Size)) + sizeof(HEAP_BUFFER_NODE);
  bool Runtime = HeaderBytes[offsetof(HEAP_BUFFER_HEADER, PoolSelector)] == HEAP_POOL_SELECTOR_RUNTIME;
  EFI_MEMORY_TYPE PoolType = Runtime ? EfiRuntimeServicesData : EfiBootServicesData;

  void *Pool = nullptr;
  EFI_STATUS Status = mFirmwareContext.BootServices->AllocatePool(PoolType, NodeSize, &Pool);
  // A failed allocation leaves no usable pointer, whatever was stored; a
  // "successful" null one is no memory either.
  if (EFI_ERROR(Status)) {
    Pool = nullptr;
  }
  if (Pool == nullptr) {
    HaltWithCode(Runtime ? HALT_HEAP_RUNTIME_POOL_FAILED : HALT_HEAP_BOOT_POOL_FAILED);
    if (Pool == nullptr) {
      return EFI_UNSUPPORTED;
    }
  }

  HEAP_BUFFER_NODE *Node = (HEAP_BUFFER_NODE *)Pool;
  *NodeOut = Node;
  // The data is left for the caller to fill.
  CopyBytes(&Node->Header, Header, sizeof(HEAP_BUFFER_HEADER));
  InsertTailList(mHeapListHead, &Node->Link);
  return EFI_SUCCESS;
}
