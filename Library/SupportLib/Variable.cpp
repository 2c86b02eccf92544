// A variable read that grows the caller's pool buffer to the variable's size.
#include "SupportLibInternal.h"

using namespace SupportLibInternal;

EFI_STATUS EFIAPI GetVariableRealloc(CHAR16 *Name, EFI_GUID *VendorGuid, UINTN *DataSize, VOID **Data)
{
  if (DataSize == NULL || Data == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // In SMM without the SMM runtime-services table there is no variable
  // service to call (see InitSmmSupportLib).
  if (LibRuntimeServices == NULL) {
    return EFI_UNSUPPORTED;
  }
  if (*Data == NULL) {
    *DataSize = 0;
  }
  EFI_STATUS Status = LibRuntimeServices->GetVariable(Name, VendorGuid, NULL, DataSize, *Data);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  if (LibInSmm) {
    // The buffer is boot-services pool, which SMM code neither frees nor
    // allocates: report the size the variable needs and keep the buffer.
    return Status;
  }

  if (*Data != NULL) {
    FreePool(*Data);
  }
  *Data = AllocateBsPool(*DataSize);
  if (*Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  return LibRuntimeServices->GetVariable(Name, VendorGuid, NULL, DataSize, *Data);
}
