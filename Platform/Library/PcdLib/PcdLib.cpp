// PCD access through the PCD protocol of the DXE phase.
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Reads and writes PCD values by token number through the PCD protocol, which is looked up on
// first use and kept in this pointer. Each accessor calls Pcd() first and touches mPcd only if
// that gave a non-null result. Without the protocol, getters return zero, FALSE or null, which a
// caller cannot tell from a stored value of that kind, while setters report EFI_NOT_FOUND.
PCD_PROTOCOL *mPcd = nullptr;

PCD_PROTOCOL *Pcd()
{
  // Only a successful lookup is remembered, so a call made before the protocol is installed does
  // not stop a later one from finding it.
  if (mPcd == nullptr && gBS != nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, &Interface))) {
      mPcd = static_cast<PCD_PROTOCOL *>(Interface);
    }
  }
  return mPcd;
}

}  // namespace

extern "C" {

UINT8 EFIAPI LibPcdGet8(UINTN TokenNumber) { return Pcd() ? mPcd->Get8(TokenNumber) : 0; }
UINT16 EFIAPI LibPcdGet16(UINTN TokenNumber) { return Pcd() ? mPcd->Get16(TokenNumber) : 0; }
UINT32 EFIAPI LibPcdGet32(UINTN TokenNumber) { return Pcd() ? mPcd->Get32(TokenNumber) : 0; }
UINT64 EFIAPI LibPcdGet64(UINTN TokenNumber) { return Pcd() ? mPcd->Get64(TokenNumber) : 0; }
VOID *EFIAPI LibPcdGetPtr(UINTN TokenNumber) { return Pcd() ? mPcd->GetPtr(TokenNumber) : nullptr; }
BOOLEAN EFIAPI LibPcdGetBool(UINTN TokenNumber) { return Pcd() ? mPcd->GetBool(TokenNumber) : FALSE; }
UINTN EFIAPI LibPcdGetSize(UINTN TokenNumber) { return Pcd() ? mPcd->GetSize(TokenNumber) : 0; }

RETURN_STATUS EFIAPI LibPcdSet8S(UINTN TokenNumber, UINT8 Value)
{
  return Pcd() ? mPcd->Set8(TokenNumber, Value) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN TokenNumber, UINT16 Value)
{
  return Pcd() ? mPcd->Set16(TokenNumber, Value) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN TokenNumber, UINT32 Value)
{
  return Pcd() ? mPcd->Set32(TokenNumber, Value) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN TokenNumber, UINT64 Value)
{
  return Pcd() ? mPcd->Set64(TokenNumber, Value) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value)
{
  return Pcd() ? mPcd->SetBool(TokenNumber, Value) : EFI_NOT_FOUND;
}

RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, const VOID *Buffer)
{
  // A null Buffer is accepted only with a size of zero. The arguments are checked before the
  // lookup, so bad ones give EFI_INVALID_PARAMETER even when the protocol is absent.
  if (SizeOfBuffer == nullptr || (*SizeOfBuffer != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return Pcd() ? mPcd->SetPtr(TokenNumber, SizeOfBuffer, const_cast<VOID *>(Buffer)) : EFI_NOT_FOUND;
}

}  // extern "C"
