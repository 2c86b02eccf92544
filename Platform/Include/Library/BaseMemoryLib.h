// BaseMemoryLib: copying, filling, comparing and scanning memory, and GUIDs.
// Lengths are in bytes.
#pragma once
#include <Uefi/UefiBaseType.h>

extern "C" {

// Copies Length bytes; the two ranges may overlap.
VOID *EFIAPI CopyMem(VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
// The wider fills take an aligned Buffer and a Length that is a multiple of
// the value's size.
VOID *EFIAPI SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *EFIAPI SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
VOID *EFIAPI SetMem64(VOID *Buffer, UINTN Length, UINT64 Value);
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length);
// 0 when equal, else the difference of the first differing bytes.
INTN EFIAPI CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
// The first matching element, or NULL.
VOID *EFIAPI ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value);
VOID *EFIAPI ScanMem16(const VOID *Buffer, UINTN Length, UINT16 Value);
VOID *EFIAPI ScanMem32(const VOID *Buffer, UINTN Length, UINT32 Value);
VOID *EFIAPI ScanMem64(const VOID *Buffer, UINTN Length, UINT64 Value);
BOOLEAN EFIAPI IsZeroBuffer(const VOID *Buffer, UINTN Length);

GUID *EFIAPI CopyGuid(GUID *DestinationGuid, const GUID *SourceGuid);
BOOLEAN EFIAPI CompareGuid(const GUID *Guid1, const GUID *Guid2);
BOOLEAN EFIAPI IsZeroGuid(const GUID *Guid);

}  // extern "C"
