// The binding layouts of the shared heap list: the heap-transfer HOB and the
// header of the buffer it carries, the DXE node of one buffer, the
// SHARED_HEAP_LIST_PROTOCOL interface and the lookup request, with the values
// their fields take. Modules that share the list speak these.
#ifndef HEAP_LAYOUTS_H_
#define HEAP_LAYOUTS_H_

#include "include/ListEntry.h"
#include "include/UefiServices.h"

#define HEAP_BUFFER_SIGNATURE 0x50414548U  // "HEAP" in memory order

// A header whose PoolSelector is this value gets a runtime-pool copy; any
// other value gets boot-services pool.
#define HEAP_POOL_SELECTOR_RUNTIME 8
// Only a header whose ImportFlag is exactly this value is imported.
#define HEAP_IMPORT_FLAG_IMPORT 1

// Lookup results of LocateHeapBuffer.
#define HEAP_LOCATE_FOUND     0U
#define HEAP_LOCATE_NOT_FOUND 2U

#define EFI_HOB_TYPE_GUID_EXTENSION   0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST  0xFFFF

// HEAP_BUFFER_HEADER, HEAP_BUFFER_NODE, SHARED_HEAP_LIST_PROTOCOL and the
// heap-transfer HOB are binding layouts shared with other modules. Fields of
// headers inside HOBs are read bytewise through ByteAccess.h.
typedef struct {
  UINT32 Signature;
  UINT32 Handle;
  UINT32 Size;
  UINT8 PoolSelector;
  UINT8 ImportFlag;
  UINT8 Reserved[2];
} HEAP_BUFFER_HEADER;
static_assert(sizeof(HEAP_BUFFER_HEADER) == 16, "HEAP_BUFFER_HEADER");
static_assert(offsetof(HEAP_BUFFER_HEADER, Signature) == 0, "Signature");
static_assert(offsetof(HEAP_BUFFER_HEADER, Handle) == 4, "Handle");
static_assert(offsetof(HEAP_BUFFER_HEADER, Size) == 8, "Size");
static_assert(offsetof(HEAP_BUFFER_HEADER, PoolSelector) == 12, "PoolSelector");
static_assert(offsetof(HEAP_BUFFER_HEADER, ImportFlag) == 13, "ImportFlag");

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0, "HobType");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2, "HobLength");

// The fixed part of a heap-transfer HOB; the buffer's Size data bytes follow.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  HEAP_BUFFER_HEADER Buffer;
} HEAP_TRANSFER_HOB;
static_assert(offsetof(HEAP_TRANSFER_HOB, Name) == 8, "HOB Name");
static_assert(offsetof(HEAP_TRANSFER_HOB, Buffer) == 24, "HOB buffer header");
static_assert(sizeof(HEAP_TRANSFER_HOB) == 40, "HOB data offset");

// The DXE copy of one buffer: one pool allocation of Size + 32 bytes, the
// Size data bytes directly after this fixed part.
typedef struct {
  LIST_ENTRY Link;
  HEAP_BUFFER_HEADER Header;
} HEAP_BUFFER_NODE;
static_assert(offsetof(HEAP_BUFFER_NODE, Link) == 0, "node Link");
static_assert(offsetof(HEAP_BUFFER_NODE, Header) == 16, "node Header");
static_assert(sizeof(HEAP_BUFFER_NODE) == 32, "node data offset");

typedef struct {
  // Its meaning belongs to the modules that share the list; never read here.
  UINT64 FirstWord;
  LIST_ENTRY HeapList;
} SHARED_HEAP_LIST_PROTOCOL;
static_assert(offsetof(SHARED_HEAP_LIST_PROTOCOL, FirstWord) == 0, "protocol first word");
static_assert(offsetof(SHARED_HEAP_LIST_PROTOCOL, HeapList) == 8, "protocol HeapList");
static_assert(sizeof(SHARED_HEAP_LIST_PROTOCOL) == 24, "SHARED_HEAP_LIST_PROTOCOL");

typedef struct {
  UINT32 Handle;
  UINT32 Size;
  void *Buffer;
} HEAP_LOCATE_REQUEST;
static_assert(offsetof(HEAP_LOCATE_REQUEST, Size) == 4, "request Size");
static_assert(offsetof(HEAP_LOCATE_REQUEST, Buffer) == 8, "request Buffer");

#endif  // HEAP_LAYOUTS_H_
