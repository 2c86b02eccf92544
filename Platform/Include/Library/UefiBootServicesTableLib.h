// The image's handle, system table and boot services, set once by the
// library constructor before the driver's entry point runs.  Each driver
// image has its own copy.
#pragma once
#include <Uefi/Uefi.h>

extern "C" {
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
