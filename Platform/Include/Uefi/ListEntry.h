// The doubly linked list node embedded in firmware records.  A list is a
// head node whose links point back at itself when it is empty; records are
// found from their node with BASE_CR.
#pragma once
#include <Uefi/Base.h>

typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

// A head that is empty at start-up, for globals.
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) { &(ListHead), &(ListHead) }
