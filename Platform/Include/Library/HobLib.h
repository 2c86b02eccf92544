// HobLib: the hand-off block list the DXE phase received, found through
// the system configuration table (gEfiHobListGuid) by the constructor.
//
// Walks are bounded: they stop at the end HOB, at the list's end as the
// hand-off HOB gives it, and at the first malformed HOB (a length shorter
// than its header, not a multiple of 8, or running past the list); such a
// list ends there and the search returns NULL.
#pragma once
#include <Pi/PiDxe.h>

// Largest list walked when a search starts outside the list the
// constructor found (its end is then unknown).
#define HOB_LIB_MAX_LIST_SIZE SIZE_16MB

extern "C" {

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The first HOB of the list (the hand-off HOB), or NULL before the
// constructor ran.
VOID *EFIAPI GetHobList(void);
// The first HOB of Type at or after HobStart.
VOID *EFIAPI GetNextHob(UINT16 Type, const VOID *HobStart);
VOID *EFIAPI GetFirstHob(UINT16 Type);
// The first GUID extension HOB named Guid at or after HobStart.
VOID *EFIAPI GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
VOID *EFIAPI GetFirstGuidHob(const EFI_GUID *Guid);
// The boot mode of the hand-off HOB (full configuration without one).
EFI_BOOT_MODE EFIAPI GetBootModeHob(void);

}  // extern "C"
