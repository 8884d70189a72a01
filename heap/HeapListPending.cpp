// PLACEHOLDER until the heap subsystem lands: delete this file then.
#include "HeapList.h"
void *FindHobList(void) { return nullptr; }
void StartSharedHeapList(void) {}
void ImportHeapHobs(void) {}
EFI_STATUS AddHeapBufferNode(const HEAP_BUFFER_HEADER *, void **) { return EFI_UNSUPPORTED; }
UINT32 LocateHeapBuffer(HEAP_LOCATE_REQUEST *Request, void *) { Request->Size = 0; Request->Buffer = nullptr; return 2; }
