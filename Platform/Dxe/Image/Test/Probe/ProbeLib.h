// A library with a global of its own: every image that links it must get
// its own copy.
#pragma once
#include <Uefi/Uefi.h>

extern "C" EFI_STATUS EFIAPI ProbeLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_HANDLE EFIAPI ProbeLibImageHandle(VOID);
UINTN EFIAPI ProbeLibEntryCount(VOID);
