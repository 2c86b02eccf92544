// Page and pool allocation through the boot services of the image.
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Hands out pages and pool memory from the UEFI boot services in three memory types: boot services
// data, runtime services data and reserved. The exported functions pick the type and pass the
// request to a shared helper in the unnamed namespace. Zeroed and copied buffers are built on
// Pool, and reallocation on ZeroPool, so an allocation failure travels up as a null pointer.
// Failed frees trip an ASSERT instead. The caller owns what it gets and must return pages with
// their count and pool buffers through FreePool.
VOID *Pages(EFI_MEMORY_TYPE Type, UINTN Count)
{
  if (Count == 0) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, Type, Count, &Memory))) {
    return nullptr;
  }
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Memory));
}

// Over-allocates by the alignment and gives back the pages before and
// after the aligned part.
VOID *AlignedPages(EFI_MEMORY_TYPE Type, UINTN Count, UINTN Alignment)
{
  ASSERT((Alignment & (Alignment - 1)) == 0);
  // Repeats the ASSERT's test so that a bad alignment still yields null where ASSERT is compiled
  // out. Zero passes the power-of-two test and is then served as a plain page request.
  if (Count == 0 || (Alignment & (Alignment - 1)) != 0) {
    return nullptr;
  }
  // UEFI pages already start on a 4 KB boundary, so a smaller alignment needs no extra pages.
  if (Alignment <= EFI_PAGE_SIZE) {
    return Pages(Type, Count);
  }
  UINTN AlignmentPages = EFI_SIZE_TO_PAGES(Alignment);
  // Without this check the sum could wrap, and a tiny block would be allocated for a huge request.
  if (Count > MAX_UINTN - AlignmentPages) {
    return nullptr;
  }
  UINTN RealPages = Count + AlignmentPages;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, Type, RealPages, &Memory))) {
    return nullptr;
  }
  // Rounds up to the next multiple of Alignment. With Count 3, Alignment 0x10000 and Memory
  // 0x5000, 19 pages are allocated and Aligned is 0x10000. Head is then 11 pages, and Tail is 19 -
  // 3 - 11 = 5 pages starting at 0x13000.
  EFI_PHYSICAL_ADDRESS Aligned = (Memory + Alignment - 1) & ~static_cast<EFI_PHYSICAL_ADDRESS>(Alignment - 1);
  UINTN Head = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Aligned - Memory));
  // Head is zero when the block happened to start on the boundary, and then there is nothing to
  // give back in front.
  if (Head != 0) {
    gBS->FreePages(Memory, Head);
  }
  UINTN Tail = RealPages - Count - Head;
  if (Tail != 0) {
    gBS->FreePages(Aligned + EFI_PAGES_TO_SIZE(Count), Tail);
  }
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Aligned));
}

VOID *Pool(EFI_MEMORY_TYPE Type, UINTN Size)
{
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(Type, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *ZeroPool(EFI_MEMORY_TYPE Type, UINTN Size)
{
  VOID *Buffer = Pool(Type, Size);
  // Skips the clearing when the allocation failed, so the null goes straight to the caller.
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

VOID *CopyPool(EFI_MEMORY_TYPE Type, UINTN Size, const VOID *Source)
{
  ASSERT(Source != nullptr || Size == 0);
  VOID *Buffer = Pool(Type, Size);
  if (Buffer != nullptr) {
    CopyMem(Buffer, Source, Size);
  }
  return Buffer;
}

VOID *Reallocate(EFI_MEMORY_TYPE Type, UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  // Starting from a zeroed buffer means the bytes beyond OldSize read as zero after growing.
  VOID *Buffer = ZeroPool(Type, NewSize);
  // If the new allocation failed, OldBuffer is neither copied nor freed and still belongs to the
  // caller. A null OldBuffer makes this a plain zeroed allocation.
  if (Buffer != nullptr && OldBuffer != nullptr) {
    // Copies the smaller of the two sizes, so growing does not read past the old buffer and
    // shrinking does not write past the new one.
    CopyMem(Buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    gBS->FreePool(OldBuffer);
  }
  return Buffer;
}

}  // namespace

extern "C" {

VOID *EFIAPI AllocatePages(UINTN Count) { return Pages(EfiBootServicesData, Count); }
VOID *EFIAPI AllocateRuntimePages(UINTN Count) { return Pages(EfiRuntimeServicesData, Count); }
VOID *EFIAPI AllocateReservedPages(UINTN Count) { return Pages(EfiReservedMemoryType, Count); }

void EFIAPI FreePages(VOID *Buffer, UINTN Count)
{
  ASSERT(Count != 0);
  EFI_STATUS Status = gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer), Count);
  ASSERT(!EFI_ERROR(Status));
}

VOID *EFIAPI AllocateAlignedPages(UINTN Count, UINTN Alignment)
{
  return AlignedPages(EfiBootServicesData, Count, Alignment);
}
VOID *EFIAPI AllocateAlignedRuntimePages(UINTN Count, UINTN Alignment)
{
  return AlignedPages(EfiRuntimeServicesData, Count, Alignment);
}
VOID *EFIAPI AllocateAlignedReservedPages(UINTN Count, UINTN Alignment)
{
  return AlignedPages(EfiReservedMemoryType, Count, Alignment);
}
// A plain page free is enough, because AlignedPages has already returned the head and tail. Count
// is the number first asked for, not the larger padded one.
void EFIAPI FreeAlignedPages(VOID *Buffer, UINTN Count) { FreePages(Buffer, Count); }

VOID *EFIAPI AllocatePool(UINTN Size) { return Pool(EfiBootServicesData, Size); }
VOID *EFIAPI AllocateRuntimePool(UINTN Size) { return Pool(EfiRuntimeServicesData, Size); }
VOID *EFIAPI AllocateReservedPool(UINTN Size) { return Pool(EfiReservedMemoryType, Size); }
VOID *EFIAPI AllocateZeroPool(UINTN Size) { return ZeroPool(EfiBootServicesData, Size); }
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN Size) { return ZeroPool(EfiRuntimeServicesData, Size); }
VOID *EFIAPI AllocateReservedZeroPool(UINTN Size) { return ZeroPool(EfiReservedMemoryType, Size); }
VOID *EFIAPI AllocateCopyPool(UINTN Size, const VOID *Buffer) { return CopyPool(EfiBootServicesData, Size, Buffer); }
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN Size, const VOID *Buffer)
{
  return CopyPool(EfiRuntimeServicesData, Size, Buffer);
}
VOID *EFIAPI AllocateReservedCopyPool(UINTN Size, const VOID *Buffer)
{
  return CopyPool(EfiReservedMemoryType, Size, Buffer);
}
VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  return Reallocate(EfiBootServicesData, OldSize, NewSize, OldBuffer);
}
VOID *EFIAPI ReallocateRuntimePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  return Reallocate(EfiRuntimeServicesData, OldSize, NewSize, OldBuffer);
}
VOID *EFIAPI ReallocateReservedPool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  return Reallocate(EfiReservedMemoryType, OldSize, NewSize, OldBuffer);
}

void EFIAPI FreePool(VOID *Buffer)
{
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT(!EFI_ERROR(Status));
}

}  // extern "C"
