// A sorted index of caller-owned record pointers under one or more key orders
// at once.  Each key order is a sorted array; searches are binary, insertion
// is stable, and the arrays double when they fill.  The creator sets every
// field (Count 0, Capacity at least 1, Arrays of KeyCount x Capacity pointers
// from MemoryType pool) and frees Arrays when done; the index never owns the
// records.
#pragma once
#include <Uefi/UefiBaseType.h>

// Negative when Left sorts before Right, 0 when equal, positive when after.
// For a key search Left is the caller's key, for insertion the new record.
typedef INTN(EFIAPI *DBE_COMPARE)(VOID *KeyInfo, VOID *Left, VOID *Right);

struct DbeKeyDescriptor {
  DBE_COMPARE RecordCompare;
  DBE_COMPARE KeyCompare;
  VOID *KeyInfo;
};
static_assert(sizeof(DbeKeyDescriptor) == 24);

struct DbeIndex {
  UINTN MemoryType;  // EFI_MEMORY_TYPE of the pointer arrays
  UINTN Capacity;    // slots per key order
  UINTN Count;       // records held, the same in every key order
  UINTN KeyCount;
  DbeKeyDescriptor *Keys;
  VOID **Arrays;  // key order k: slots k * Capacity .. k * Capacity + Capacity - 1
};
static_assert(sizeof(DbeIndex) == 48);

// Relation: 0 when *Slot's record equals Key (the last equal one), 1 when Key
// sorts after it, -1 when before.  Position is optional.
VOID EFIAPI DbeLocate(DbeIndex *Index, UINTN KeyIndex, DBE_COMPARE Compare, VOID *Key, VOID ***Slot, INT8 *Relation,
                      UINTN *Position);
EFI_STATUS EFIAPI DbeInsert(DbeIndex *Index, VOID *Record);
EFI_STATUS EFIAPI DbeGrow(DbeIndex *Index);
EFI_STATUS EFIAPI DbeGetAt(DbeIndex *Index, INTN Position, VOID **Record);
