// HOB list lookup, heap import and the shared heap list.
#ifndef HEAP_LIST_H_
#define HEAP_LIST_H_

#include "heap/HeapHaltSites.h"
#include "heap/HeapLayouts.h"
#include "include/ListEntry.h"
#include "include/UefiServices.h"

// First word of this driver's SHARED_HEAP_LIST_PROTOCOL instance.
#define SHARED_HEAP_LIST_FIRST_WORD 1ULL

extern "C" {

// The HOB list cache: null until FindHobList has found the list.
extern void *mHobList;
// The list this driver uses: another module's HeapList, or mHeapListInstance's.
extern LIST_ENTRY *mHeapListHead;
extern SHARED_HEAP_LIST_PROTOCOL mHeapListInstance;

// Address of the first HOB (cached once found), or null.
void *FindHobList(void);

// The first library start-up step: adopts another module's shared heap list, or builds,
// imports and publishes this driver's own.
void StartSharedHeapList(void);

void ImportHeapHobs(void);
EFI_STATUS AddHeapBufferNode(const HEAP_BUFFER_HEADER *Header, void **NodeOut);

// 0 when found, 2 when not found; Context is never read.
UINT32 LocateHeapBuffer(HEAP_LOCATE_REQUEST *Request, void *Context);
}

#endif  // HEAP_LIST_H_
