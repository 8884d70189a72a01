// Lookup of a heap buffer by handle, oldest node first.
#include "include/ByteAccess.h"
#include "heap/HeapList.h"

UINT32 LocateHeapBuffer(HEAP_LOCATE_REQUEST *Request, void *Context) {
  LIST_ENTRY *Head = mHeapListHead;
  // Until StartSharedHeapList has run there is no list: nothing can be found.
  if (Head != nullptr) {
    for (LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
      const UINT8 *Header = (const UINT8 *)&((HEAP_BUFFER_NODE *)Entry)->Header;
      if (ReadUnaligned32(Header + offsetof(HEAP_BUFFER_HEADER, Handle)) == Request->Handle &&
          ReadUnaligned32(Header + offsetof(HEAP_BUFFER_HEADER, Signature)) == HEAP_BUFFER_SIGNATURE) {
        Request->Buffer = (UINT8 *)Entry + sizeof(HEAP_BUFFER_NODE);
        Request->Size = ReadUnaligned32(Header + offsetof(HEAP_BUFFER_HEADER, Size));
        return HEAP_LOCATE_FOUND;
      }
    }
  }
  Request->Buffer = nullptr;
  Request->Size = 0;
  return HEAP_LOCATE_NOT_FOUND;
}
