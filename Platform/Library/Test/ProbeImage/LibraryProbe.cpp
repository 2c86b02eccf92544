// A minimal driver image linking the service-table libraries, loaded by
// the library tests to show that an image's library globals are its own.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_STATUS EFIAPI LibraryProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // The constructors ran before this entry point, with this image's
  // arguments.
  if (gImageHandle != ImageHandle || gST != SystemTable || gBS != SystemTable->BootServices ||
      gRT != SystemTable->RuntimeServices) {
    return EFI_LOAD_ERROR;
  }
  VOID *Buffer = AllocateZeroPool(16);
  if (Buffer == nullptr || !IsZeroBuffer(Buffer, 16)) {
    return EFI_OUT_OF_RESOURCES;
  }
  FreePool(Buffer);
  return EFI_SUCCESS;
}
