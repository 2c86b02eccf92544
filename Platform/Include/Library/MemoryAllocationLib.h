// MemoryAllocationLib: pages and pool from the boot services.  The plain
// forms allocate boot-services data, the Runtime forms runtime-services
// data and the Reserved forms reserved memory.  Every allocation returns
// NULL on failure (and for a request of zero pages).
#pragma once
#include <Uefi/Uefi.h>

extern "C" {

VOID *EFIAPI AllocatePages(UINTN Pages);
VOID *EFIAPI AllocateRuntimePages(UINTN Pages);
VOID *EFIAPI AllocateReservedPages(UINTN Pages);
void EFIAPI FreePages(VOID *Buffer, UINTN Pages);
// Alignment is a power of two in bytes (0 or up to a page: page aligned).
VOID *EFIAPI AllocateAlignedPages(UINTN Pages, UINTN Alignment);
VOID *EFIAPI AllocateAlignedRuntimePages(UINTN Pages, UINTN Alignment);
VOID *EFIAPI AllocateAlignedReservedPages(UINTN Pages, UINTN Alignment);
void EFIAPI FreeAlignedPages(VOID *Buffer, UINTN Pages);

VOID *EFIAPI AllocatePool(UINTN AllocationSize);
VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize);
VOID *EFIAPI AllocateReservedPool(UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateReservedZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, const VOID *Buffer);
VOID *EFIAPI AllocateReservedCopyPool(UINTN AllocationSize, const VOID *Buffer);
// A new buffer of NewSize holding the first MIN(OldSize, NewSize) bytes of
// OldBuffer (which may be NULL), the rest zero; OldBuffer is freed on
// success and kept on failure.
VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID *EFIAPI ReallocateRuntimePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID *EFIAPI ReallocateReservedPool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
void EFIAPI FreePool(VOID *Buffer);

}  // extern "C"
