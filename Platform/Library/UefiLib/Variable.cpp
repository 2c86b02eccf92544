// Whole-variable reads into pool buffers.
#include <Library/UefiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

extern "C" {

// Reads the variable twice, first to learn its length and then into a pool buffer of that length.
// On success the caller owns *Value and releases it with FreePool. Once the arguments are
// accepted, a failure leaves *Value null and *Size, when supplied, zero.
EFI_STATUS EFIAPI GetVariable3(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size,
                               UINT32 *Attributes)
{
  if (Name == nullptr || Guid == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = nullptr;
  if (Size != nullptr) {
    *Size = 0;
  }
  auto *VariableName = const_cast<CHAR16 *>(Name);
  auto *VendorGuid = const_cast<EFI_GUID *>(Guid);
  UINTN DataSize = 0;
  // With a size of zero, an existing variable with data answers EFI_BUFFER_TOO_SMALL and its
  // length lands in DataSize.
  EFI_STATUS Status = gRT->GetVariable(VariableName, VendorGuid, nullptr, &DataSize, nullptr);
  // Other results, such as EFI_NOT_FOUND, go back to the caller unchanged.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  VOID *Buffer = AllocatePool(DataSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable(VariableName, VendorGuid, Attributes, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    // Includes a variable that grew between the two reads.
    FreePool(Buffer);
    return Status;
  }
  *Value = Buffer;
  if (Size != nullptr) {
    *Size = DataSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable2(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size)
{
  return GetVariable3(Name, Guid, Value, Size, nullptr);
}

EFI_STATUS EFIAPI GetEfiGlobalVariable2(const CHAR16 *Name, VOID **Value, UINTN *Size)
{
  return GetVariable3(Name, &gEfiGlobalVariableGuid, Value, Size, nullptr);
}

}  // extern "C"
