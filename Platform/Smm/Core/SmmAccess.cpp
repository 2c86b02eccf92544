// SMM Base2 and SMM Access2: how DXE code finds the SMM system table and
// the SMRAM ranges.
#include "SmmCore.h"

namespace Smm {

EFI_STATUS EFIAPI SmmCore::Base2InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram)
{
  if (This == nullptr || InSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InSmram = Active().InSmm_ ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  SmmCore &Self = Active();
  if (This == nullptr || Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The table is only handed to code that runs in SMM.
  if (!Self.InSmm_) {
    return EFI_UNSUPPORTED;
  }
  *Smst = &Self.Smst_;
  return EFI_SUCCESS;
}

uint64_t SmmCore::SmramRegionState() const
{
  uint64_t State = EFI_CACHEABLE;
  State |= Access2_.OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED;
  if (Access2_.LockState) {
    State |= EFI_SMRAM_LOCKED;
  }
  return State;
}

EFI_STATUS EFIAPI SmmCore::Access2Open(EFI_SMM_ACCESS2_PROTOCOL *This)
{
  SmmCore &Self = Active();
  if (Self.Access2_.LockState) {
    return EFI_ACCESS_DENIED;  // locked until the next reset
  }
  Self.Access2_.OpenState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::Access2Close(EFI_SMM_ACCESS2_PROTOCOL *This)
{
  Active().Access2_.OpenState = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::Access2Lock(EFI_SMM_ACCESS2_PROTOCOL *This)
{
  SmmCore &Self = Active();
  // Locking while open would leave SMRAM visible for good.
  if (Self.Access2_.OpenState) {
    return EFI_DEVICE_ERROR;
  }
  Self.Access2_.LockState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::Access2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap)
{
  SmmCore &Self = Active();
  if (SmramMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Needed = sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*SmramMapSize < Needed || SmramMap == nullptr) {
    *SmramMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *SmramMapSize = Needed;
  SmramMap[0] = {Self.Smram_.Base(), Self.Smram_.Base(), Self.Smram_.Size(), Self.SmramRegionState()};
  return EFI_SUCCESS;
}

}  // namespace Smm
