// SMRAM allocations through gSmst.
#include <Library/BaseMemoryLib.h>
#include <Library/SmmMemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>

namespace {

// Serves pool and page requests from SMRAM through gSmst and returns nullptr when a request cannot
// be met. PoolOf and PagesOf do the allocating; the exported functions add alignment, zeroing or
// copying on top. Plain and runtime variants end in the same helpers with this one memory type, so
// they give the same kind of memory. Until the services table constructor has set gSmst,
// allocations return nullptr and frees assert.
constexpr EFI_MEMORY_TYPE kSmramType = EfiRuntimeServicesData;

VOID *PoolOf(UINTN Size)
{
  VOID *Buffer = nullptr;
  if (gSmst == nullptr || EFI_ERROR(gSmst->SmmAllocatePool(kSmramType, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *PagesOf(UINTN Pages)
{
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (Pages == 0 || gSmst == nullptr || EFI_ERROR(gSmst->SmmAllocatePages(AllocateAnyPages, kSmramType, Pages, &Memory))) {
    return nullptr;
  }
  return reinterpret_cast<VOID *>(Memory);
}

}  // namespace

extern "C" {

VOID *EFIAPI AllocatePages(UINTN Pages) { return PagesOf(Pages); }

VOID *EFIAPI AllocateRuntimePages(UINTN Pages) { return PagesOf(Pages); }

VOID *EFIAPI AllocateAlignedPages(UINTN Pages, UINTN Alignment)
{
  if (Alignment == 0) {
    Alignment = EFI_PAGE_SIZE;
  }
  // A power of two shares no bit with its predecessor: 0x4000 & 0x3FFF is 0, while 0x3000 & 0x2FFF
  // is 0x2000 and is refused.
  if ((Alignment & (Alignment - 1)) != 0 || Pages == 0) {
    return nullptr;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return PagesOf(Pages);
  }
  // Take enough to hold an aligned run, then give back the head and tail.
  UINTN Extra = EFI_SIZE_TO_PAGES(Alignment);
  // Without this check Pages + Extra could wrap to a small count, and the trimming below would
  // free pages that were never allocated.
  if (Pages > MAX_UINTN - Extra) {
    return nullptr;
  }
  auto *Whole = static_cast<UINT8 *>(PagesOf(Pages + Extra));
  if (Whole == nullptr) {
    return nullptr;
  }
  UINTN Start = reinterpret_cast<UINTN>(Whole);
  // Rounds up to a multiple of Alignment. For 0x4000, Extra is 4, and a Start of 0x5000 gives
  // Aligned 0x8000, Head 3 and Tail 1; an aligned Start gives Head 0 and Tail 4.
  UINTN Aligned = (Start + Alignment - 1) & ~(Alignment - 1);
  UINTN Head = EFI_SIZE_TO_PAGES(Aligned - Start);
  UINTN Tail = Extra - Head;
  if (Head != 0) {
    gSmst->SmmFreePages(Start, Head);
  }
  if (Tail != 0) {
    gSmst->SmmFreePages(Aligned + EFI_PAGES_TO_SIZE(Pages), Tail);
  }
  return reinterpret_cast<VOID *>(Aligned);
}

VOID EFIAPI FreePages(VOID *Buffer, UINTN Pages)
{
  ASSERT(Pages != 0 && gSmst != nullptr);
  EFI_STATUS Status = gSmst->SmmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer), Pages);
  ASSERT(!EFI_ERROR(Status));
}

VOID EFIAPI FreeAlignedPages(VOID *Buffer, UINTN Pages) { FreePages(Buffer, Pages); }

VOID *EFIAPI AllocatePool(UINTN AllocationSize) { return PoolOf(AllocationSize); }

VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize) { return PoolOf(AllocationSize); }

VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize)
{
  VOID *Buffer = PoolOf(AllocationSize);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize) { return AllocateZeroPool(AllocationSize); }

VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer)
{
  ASSERT(Buffer != nullptr || AllocationSize == 0);
  VOID *Copy = PoolOf(AllocationSize);
  if (Copy != nullptr && AllocationSize != 0) {
    CopyMem(Copy, Buffer, AllocationSize);
  }
  return Copy;
}

VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, const VOID *Buffer)
{
  return AllocateCopyPool(AllocationSize, Buffer);
}

VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  // If this allocation fails, OldBuffer is left as it was and still belongs to the caller. When
  // growing, the bytes past OldSize stay zero.
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != nullptr && OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID EFIAPI FreePool(VOID *Buffer)
{
  ASSERT(gSmst != nullptr);
  EFI_STATUS Status = gSmst->SmmFreePool(Buffer);
  ASSERT(!EFI_ERROR(Status));
}

}  // extern "C"
