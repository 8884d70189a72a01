// HOB list lookup, heap import and the shared heap list.
#ifndef HEAP_LIST_H_
#define HEAP_LIST_H_

#include "ListEntry.h"
#include "UefiServices.h"

#define HEAP_BUFFER_SIGNATURE 0x50414548U  // "HEAP" in memory order

// HEAP_BUFFER_HEADER, HEAP_BUFFER_NODE, SHARED_HEAP_LIST_PROTOCOL and the
// heap-transfer HOB are binding layouts shared with other modules.
typedef struct {
  UINT32 Signature;
  UINT32 Handle;
  UINT32 Size;
  UINT8 PoolSelector;
  UINT8 ImportFlag;
  UINT8 Reserved[2];
} HEAP_BUFFER_HEADER;
static_assert(sizeof(HEAP_BUFFER_HEADER) == 16, "HEAP_BUFFER_HEADER");

typedef struct {
  UINT32 Handle;
  UINT32 Size;
  void *Buffer;
} HEAP_LOCATE_REQUEST;

extern "C" {

// Address of the first HOB (cached once found), or null.
void *FindHobList(void);

// Start-up step 3: adopts another module's shared heap list, or builds,
// imports and publishes this driver's own.
void StartSharedHeapList(void);

void ImportHeapHobs(void);
EFI_STATUS AddHeapBufferNode(const HEAP_BUFFER_HEADER *Header, void **NodeOut);

// 0 when found, 2 when not found; Context is never read.
UINT32 LocateHeapBuffer(HEAP_LOCATE_REQUEST *Request, void *Context);
}

#endif  // HEAP_LIST_H_
