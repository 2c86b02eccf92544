// Memory allocation for SMM drivers: every buffer comes from SMRAM through
// the SMM system table (gSmst).  The functions are the usual allocation
// library's; "runtime" and plain allocations are the same SMRAM pool here.
// Functions return NULL when the memory is not available.
#pragma once
#include <Uefi/Uefi.h>

extern "C" {
VOID *EFIAPI AllocatePages(UINTN Pages);
VOID *EFIAPI AllocateRuntimePages(UINTN Pages);
// Pages aligned to Alignment bytes (a power of two; 0 means page aligned).
VOID *EFIAPI AllocateAlignedPages(UINTN Pages, UINTN Alignment);
VOID EFIAPI FreePages(VOID *Buffer, UINTN Pages);
VOID EFIAPI FreeAlignedPages(VOID *Buffer, UINTN Pages);

VOID *EFIAPI AllocatePool(UINTN AllocationSize);
VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, const VOID *Buffer);
// A new buffer of NewSize holding the first min(OldSize, NewSize) bytes of
// OldBuffer, which is freed.  On failure OldBuffer is left as it was.
VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID EFIAPI FreePool(VOID *Buffer);
}
