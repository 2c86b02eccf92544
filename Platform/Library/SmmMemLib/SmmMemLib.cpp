// Whether a buffer lies outside SMRAM, against the SMRAM ranges SMM Access2
// reports.
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmAccess2.h>

namespace {

EFI_SMRAM_DESCRIPTOR *gSmramRanges = nullptr;
UINTN gSmramRangeCount = 0;

}  // namespace

extern "C" {

EFI_STATUS EFIAPI SmmMemLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr || gSmst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr,
                                                                reinterpret_cast<VOID **>(&Access));
  if (EFI_ERROR(Status)) {
    // Without the ranges no buffer could be checked: the driver cannot run.
    return Status;
  }
  UINTN Size = 0;
  Status = Access->GetCapabilities(Access, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0 || Size % sizeof(EFI_SMRAM_DESCRIPTOR) != 0) {
    return EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL ? Status : EFI_DEVICE_ERROR;
  }
  VOID *Copy = nullptr;
  Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Access->GetCapabilities(Access, &Size, static_cast<EFI_SMRAM_DESCRIPTOR *>(Copy));
  if (EFI_ERROR(Status)) {
    gSmst->SmmFreePool(Copy);
    return Status;
  }
  gSmramRanges = static_cast<EFI_SMRAM_DESCRIPTOR *>(Copy);
  gSmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI SmmIsBufferOutsideSmram(EFI_PHYSICAL_ADDRESS Address, UINT64 Length)
{
  if (gSmramRanges == nullptr) {
    return FALSE;
  }
  // The last byte the buffer covers; a zero-length buffer is checked as its
  // first byte, so a pointer into SMRAM is refused whatever its length.
  UINT64 Last = Address;
  if (Length != 0) {
    if (Length - 1 > MAX_UINT64 - Address) {
      return FALSE;  // wraps past the top of the address space
    }
    Last = Address + (Length - 1);
  }
  for (UINTN Index = 0; Index < gSmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR &Range = gSmramRanges[Index];
    if (Range.PhysicalSize == 0) {
      continue;
    }
    UINT64 RangeLast = Range.PhysicalStart + (Range.PhysicalSize - 1);
    if (Address <= RangeLast && Last >= Range.PhysicalStart) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // extern "C"
