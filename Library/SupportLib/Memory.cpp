// Pool allocation, byte comparison and the growable pointer vector.
#include "SupportLibInternal.h"

namespace SupportLibInternal {

// Pool requests pass through a pair of gatekeepers that refuse once the library runs in SMM or
// while boot services are unknown. The vector code builds on them: an insert first reserves a free
// slot, which may move the array to a larger zeroed block, then shifts the tail and stores the
// item. A pointer into Items can therefore be stale after an insert. The byte comparison stands
// apart and works without boot services.
VOID *AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size)
{
  if (LibInSmm || LibBootServices == NULL) {
    return NULL;
  }
  VOID *Buffer = NULL;
  if (EFI_ERROR(LibBootServices->AllocatePool(Type, Size, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

EFI_STATUS FreePool(VOID *Buffer)
{
  if (LibInSmm || LibBootServices == NULL) {
    return EFI_UNSUPPORTED;
  }
  return LibBootServices->FreePool(Buffer);
}

}  // namespace SupportLibInternal

using namespace SupportLibInternal;

VOID *EFIAPI AllocateBsPool(UINTN Size)
{
  return SupportLibInternal::AllocatePool(EfiBootServicesData, Size);
}

VOID *EFIAPI AllocateZeroBsPool(UINTN Size)
{
  VOID *Buffer = AllocateBsPool(Size);
  if (Buffer != NULL) {
    LibBootServices->SetMem(Buffer, Size, 0);
  }
  return Buffer;
}

// Copying permits any alignment, which matters when the two buffers sit at different offsets in
// their words and no prefix can align both.
static UINT64 LoadWord(const UINT8 *Bytes)
{
  UINT64 Word;
  __builtin_memcpy(&Word, Bytes, sizeof(Word));
  return Word;
}

INTN EFIAPI CompareBytes(const VOID *A, const VOID *B, UINTN Length)
{
  auto *Left = static_cast<const UINT8 *>(A);
  auto *Right = static_cast<const UINT8 *>(B);
  UINTN Offset = 0;

  if (Length >= 8) {
    UINTN Misalign = reinterpret_cast<UINTN>(Left) & 7;
    if (Misalign != 0 && Misalign == (reinterpret_cast<UINTN>(Right) & 7)) {
      // Same offset in their words: after this prefix both sides are word
      // aligned, so the word loop below reads whole aligned words.
      for (; Offset < 8 - Misalign; Offset++) {
        if (Left[Offset] != Right[Offset]) {
          return static_cast<INT8>(Left[Offset]) - static_cast<INT8>(Right[Offset]);
        }
      }
    }
    // A differing word is left to the byte loop, which finds the first
    // differing byte in it.
    while (Length - Offset >= 8 && LoadWord(Left + Offset) == LoadWord(Right + Offset)) {
      Offset += 8;
    }
  }

  for (; Offset < Length; Offset++) {
    if (Left[Offset] != Right[Offset]) {
      // Bytes are subtracted as signed values: 0xFF against 0x01 gives -1 - 1 = -2.
      return static_cast<INT8>(Left[Offset]) - static_cast<INT8>(Right[Offset]);
    }
  }
  return 0;
}

// The vector grows by this many entries at a time.
static constexpr UINTN VECTOR_GROWTH = 10;

// Success guarantees at least one free slot. The new block is allocated before any field changes,
// so a failure leaves the vector as it was. A full vector of 10 entries moves to a block of 20.
EFI_STATUS EFIAPI VectorReserve(PointerVector *Vector)
{
  if (Vector == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NewCapacity;
  if (Vector->Capacity == 0) {
    NewCapacity = VECTOR_GROWTH;
  } else if (Vector->Items == NULL) {
    NewCapacity = Vector->Capacity;  // preset by the user before first use
  } else if (Vector->Count < Vector->Capacity) {
    return EFI_SUCCESS;
  } else {
    NewCapacity = Vector->Capacity + VECTOR_GROWTH;
  }

  UINTN Bytes;
  if (__builtin_mul_overflow(NewCapacity, sizeof(VOID *), &Bytes)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto **Items = static_cast<VOID **>(AllocateZeroBsPool(Bytes));
  if (Items == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Vector->Items != NULL) {
    CopyBytes(Items, Vector->Items, Vector->Count * sizeof(VOID *));
    FreePool(Vector->Items);
  }
  Vector->Items = Items;
  Vector->Capacity = NewCapacity;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VectorInsertAt(PointerVector *Vector, VOID *Item, UINTN Index)
{
  if (Vector == NULL || Index > Vector->Count) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = VectorReserve(Vector);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Source and destination overlap, and CopyBytes copies from the end because the destination is
  // higher. With Count 5 and Index 2, slots 2 to 4 move to 3 to 5.
  CopyBytes(&Vector->Items[Index + 1], &Vector->Items[Index], (Vector->Count - Index) * sizeof(VOID *));
  Vector->Items[Index] = Item;
  Vector->Count++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VectorDeleteAt(PointerVector *Vector, UINTN Index)
{
  if (Vector == NULL || Vector->Count == 0 || Index >= Vector->Count) {
    return EFI_INVALID_PARAMETER;
  }
  // Deleting the last entry moves nothing; its old pointer stays in the slot beyond Count.
  CopyBytes(&Vector->Items[Index], &Vector->Items[Index + 1], (Vector->Count - Index - 1) * sizeof(VOID *));
  Vector->Count--;
  return EFI_SUCCESS;
}

// With FreeItems set, the non-NULL items must be pool blocks of their own. The fields are reset
// even when FreePool refuses, so the vector starts afresh.
VOID EFIAPI VectorClear(PointerVector *Vector, BOOLEAN FreeItems)
{
  if (Vector == NULL) {
    return;
  }
  if (Vector->Items != NULL) {
    if (FreeItems) {
      for (UINTN Index = 0; Index < Vector->Count; Index++) {
        if (Vector->Items[Index] != NULL) {
          FreePool(Vector->Items[Index]);
        }
      }
    }
    FreePool(Vector->Items);
  }
  Vector->Items = NULL;
  Vector->Count = 0;
  Vector->Capacity = 0;
}
