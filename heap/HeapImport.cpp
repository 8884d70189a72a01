// The import of the heap buffers that the earlier boot phase hands over in
// heap-transfer HOBs, in the order of the HOBs.
#include "include/ByteAccess.h"
#include "include/Guids.h"
#include "heap/HeapList.h"

namespace {

// The Size data bytes of a heap-transfer HOB follow its fixed part.
constexpr UINTN HeapHobDataOffset = sizeof(HEAP_TRANSFER_HOB);

bool IsHeapTransferHob(const UINT8 *Hob, UINT16 HobType, UINT16 HobLength) {
  // A GUID HOB too short for its name carries no name to compare.
  return HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
         HobLength >= offsetof(HEAP_TRANSFER_HOB, Name) + sizeof(EFI_GUID) &&
         GuidEquals((const EFI_GUID *)(Hob + offsetof(HEAP_TRANSFER_HOB, Name)), &gHeapTransferHobGuid);
}

void ImportHeapTransferHob(const UINT8 *Hob, UINT16 HobLength) {
  const UINT8 *Header = Hob + offsetof(HEAP_TRANSFER_HOB, Buffer);
  // Too short for its header and Size bytes of data: copying would read past
  // the HOB, so the HOB is passed over.
  if (HobLength < HeapHobDataOffset) {
    return;
  }
  UINT32 Size = ReadUnaligned32(Header + offsetof(HEAP_BUFFER_HEADER, Size));
  if ((UINTN)HobLength < HeapHobDataOffset + Size) {
    return;
  }
  if (ReadUnaligned32(Header + offsetof(HEAP_BUFFER_HEADER, Signature)) != HEAP_BUFFER_SIGNATURE ||
      Header[offsetof(HEAP_BUFFER_HEADER, ImportFlag)] != HEAP_IMPORT_FLAG_IMPORT) {
    return;
  }
  void *Node = nullptr;
  // A buffer without memory is left out; the walk goes on.
  if (AddHeapBufferNode((const HEAP_BUFFER_HEADER *)Header, &Node) == EFI_SUCCESS) {
    CopyBytes((UINT8 *)Node + sizeof(HEAP_BUFFER_NODE), Hob + HeapHobDataOffset, Size);
  }
}

}  // namespace

void ImportHeapHobs(void) {
  const UINT8 *Hob = (const UINT8 *)FindHobList();
  if (Hob == nullptr) {
    return;
  }
  for (;;) {
    UINT16 HobType = ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return;
    }
    UINT16 HobLength = ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // A length below the generic header would stall the walk or step
    // backwards: the list is treated as ending here.
    if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return;
    }
    if (IsHeapTransferHob(Hob, HobType, HobLength)) {
      ImportHeapTransferHob(Hob, HobLength);
    }
    Hob += HobLength;
  }
}
