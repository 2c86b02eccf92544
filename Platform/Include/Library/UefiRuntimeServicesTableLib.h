// The runtime services of the system table, set once by the library
// constructor before the driver's entry point runs.
#pragma once
#include <Uefi/Uefi.h>

extern "C" {
extern EFI_RUNTIME_SERVICES *gRT;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
