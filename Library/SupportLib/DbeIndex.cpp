// The sorted pointer index: binary search for the last equal record, stable
// insertion into every key order, doubling growth and positional access.
#include "SupportLibInternal.h"

using namespace SupportLibInternal;

static VOID **KeyOrder(DbeIndex *Index, UINTN KeyIndex)
{
  return Index->Arrays + KeyIndex * Index->Capacity;
}

VOID EFIAPI DbeLocate(DbeIndex *Index, UINTN KeyIndex, DBE_COMPARE Compare, VOID *Key, VOID ***Slot, INT8 *Relation,
                      UINTN *Position)
{
  VOID **Order = KeyOrder(Index, KeyIndex);
  if (Index->Count == 0) {
    *Slot = Order;
    *Relation = -1;
    if (Position != NULL) {
      *Position = 0;
    }
    return;
  }

  // Signed bounds: a key before the first record takes High to -1, which an
  // unsigned index would wrap to the top of the range and never leave.
  INTN Low = 0;
  INTN High = static_cast<INTN>(Index->Count) - 1;
  INTN Mid = 0;
  INTN Result = 0;
  VOID *KeyInfo = Index->Keys[KeyIndex].KeyInfo;
  while (Low <= High) {
    Mid = (Low + High + 1) / 2;
    Result = Compare(KeyInfo, Key, Order[Mid]);
    if (Result == 0) {
      if (Mid == High) {
        break;
      }
      Low = Mid;  // keep moving right through equal records
    } else if (Result > 0) {
      Low = Mid + 1;
    } else {
      High = Mid - 1;
    }
  }

  *Slot = &Order[Mid];
  *Relation = Result == 0 ? 0 : (Result > 0 ? 1 : -1);
  if (Position != NULL) {
    *Position = static_cast<UINTN>(Mid);
  }
}

EFI_STATUS EFIAPI DbeGrow(DbeIndex *Index)
{
  UINTN NewCapacity;
  UINTN Bytes;
  if (__builtin_mul_overflow(Index->Capacity, 2, &NewCapacity) ||
      __builtin_mul_overflow(NewCapacity, Index->KeyCount, &Bytes) ||
      __builtin_mul_overflow(Bytes, sizeof(VOID *), &Bytes)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto MemoryType = static_cast<EFI_MEMORY_TYPE>(Index->MemoryType);
  auto **Arrays = static_cast<VOID **>(SupportLibInternal::AllocatePool(MemoryType, Bytes));
  if (Arrays == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroBytes(Arrays, Bytes);
  for (UINTN Key = 0; Key < Index->KeyCount; Key++) {
    CopyBytes(Arrays + Key * NewCapacity, KeyOrder(Index, Key), Index->Capacity * sizeof(VOID *));
  }
  VOID **Old = Index->Arrays;
  Index->Arrays = Arrays;
  Index->Capacity = NewCapacity;
  return Old != NULL ? FreePool(Old) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DbeInsert(DbeIndex *Index, VOID *Record)
{
  // An index without arrays or with no slot at all has nowhere to grow from.
  if (Index == NULL || Record == NULL || Index->Keys == NULL || Index->Arrays == NULL || Index->Capacity == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // One slot of every key order stays free for the insertion's move.
  if (Index->Count + 1 >= Index->Capacity) {
    EFI_STATUS Status = DbeGrow(Index);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  for (UINTN Key = 0; Key < Index->KeyCount; Key++) {
    VOID **Slot;
    INT8 Relation;
    UINTN Position;
    DbeLocate(Index, Key, Index->Keys[Key].RecordCompare, Record, &Slot, &Relation, &Position);
    // After every equal record, so equal records keep their insertion order.
    UINTN Insert = Relation >= 0 ? Position + 1 : Position;
    VOID **Order = KeyOrder(Index, Key);
    CopyBytes(&Order[Insert + 1], &Order[Insert], (Index->Count - Insert) * sizeof(VOID *));
    Order[Insert] = Record;
  }
  Index->Count++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DbeGetAt(DbeIndex *Index, INTN Position, VOID **Record)
{
  VOID **Order = KeyOrder(Index, 0);
  if (Position >= 0 && static_cast<UINTN>(Position) >= Index->Count) {
    if (Index->Count != 0) {
      *Record = Order[Index->Count - 1];
    }
    return EFI_DBE_EOF;
  }
  if (Position < 0) {
    if (Index->Count != 0) {
      *Record = Order[0];
    }
    return EFI_DBE_BOF;
  }
  *Record = Order[Position];
  return EFI_SUCCESS;
}
