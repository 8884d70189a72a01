// Doubly linked list links, as firmware modules share them.
#ifndef LIST_ENTRY_H_
#define LIST_ENTRY_H_

#include "include/UefiBaseTypes.h"

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *ForwardLink;
  struct _LIST_ENTRY *BackLink;
} LIST_ENTRY;
static_assert(sizeof(LIST_ENTRY) == 16, "LIST_ENTRY is two pointers");

// An empty list's head points at itself both ways.
static inline void InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

static inline void InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

#endif  // LIST_ENTRY_H_
