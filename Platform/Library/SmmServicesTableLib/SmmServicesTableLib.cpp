// Finds the SMM system table through SMM Base2 when an SMM driver starts.
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmBase2.h>

extern "C" {

EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;

EFI_STATUS EFIAPI SmmServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Every SMM service goes through gSmst: a driver that is not started in
  // SMM cannot run and is refused here.
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status) || Smst == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  gSmst = Smst;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI InSmm(VOID) { return gSmst != nullptr ? TRUE : FALSE; }

}  // extern "C"
