// Doubly linked lists with a head node.  An empty list's head points at
// itself; a removed entry is left pointing at nothing useful, so it must be
// inserted again or initialised before reuse.
#include <Library/BaseLib.h>

extern "C" {

LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead)
{
  ASSERT(ListHead != nullptr);
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry)
{
  ASSERT(ListHead != nullptr && Entry != nullptr);
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry)
{
  ASSERT(ListHead != nullptr && Entry != nullptr);
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI RemoveEntryList(const LIST_ENTRY *Entry)
{
  ASSERT(Entry != nullptr);
  // Removing the head of an empty list would corrupt it.
  ASSERT(Entry->ForwardLink != Entry);
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

BOOLEAN EFIAPI IsListEmpty(const LIST_ENTRY *ListHead)
{
  ASSERT(ListHead != nullptr);
  return ListHead->ForwardLink == ListHead;
}

LIST_ENTRY *EFIAPI GetFirstNode(const LIST_ENTRY *List)
{
  ASSERT(List != nullptr);
  return List->ForwardLink;
}

LIST_ENTRY *EFIAPI GetNextNode(const LIST_ENTRY *List, const LIST_ENTRY *Node)
{
  ASSERT(List != nullptr && Node != nullptr);
  return Node->ForwardLink;
}

LIST_ENTRY *EFIAPI GetPreviousNode(const LIST_ENTRY *List, const LIST_ENTRY *Node)
{
  ASSERT(List != nullptr && Node != nullptr);
  return Node->BackLink;
}

BOOLEAN EFIAPI IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node)
{
  ASSERT(List != nullptr && Node != nullptr);
  return List == Node;
}

BOOLEAN EFIAPI IsNodeAtEnd(const LIST_ENTRY *List, const LIST_ENTRY *Node)
{
  ASSERT(List != nullptr && Node != nullptr);
  return !IsNull(List, Node) && List->BackLink == Node;
}

}  // extern "C"
