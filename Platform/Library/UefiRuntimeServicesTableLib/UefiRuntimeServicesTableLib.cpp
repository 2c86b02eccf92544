// Keeps the runtime services of the system table the image was started with.
#include <Library/UefiRuntimeServicesTableLib.h>

extern "C" {

EFI_RUNTIME_SERVICES *gRT = nullptr;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (SystemTable == nullptr || SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

}  // extern "C"
