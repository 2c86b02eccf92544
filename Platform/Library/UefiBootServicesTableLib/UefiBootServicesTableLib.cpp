// Keeps the image handle, system table and boot services the image was
// started with.
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // Every later library call dereferences these: an image started without
  // them cannot run, so refuse it rather than fault on first use.
  if (ImageHandle == nullptr || SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  return EFI_SUCCESS;
}

}  // extern "C"
