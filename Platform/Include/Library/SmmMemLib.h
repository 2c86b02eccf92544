// Checks on buffers an SMI handler is given by code outside SMM.
#pragma once
#include <Uefi/Uefi.h>

extern "C" {
// TRUE when [Address, Address + Length) lies wholly outside SMRAM.  A
// buffer that wraps past the top of the address space is refused, and so
// is a zero-length one that points into SMRAM.  Before the constructor has
// learned the SMRAM ranges every buffer is refused.
BOOLEAN EFIAPI SmmIsBufferOutsideSmram(EFI_PHYSICAL_ADDRESS Address, UINT64 Length);

// Learns the SMRAM ranges from SMM Access2 and keeps a copy in SMRAM.
// Needs gSmst (SmmServicesTableLib's constructor runs first).
EFI_STATUS EFIAPI SmmMemLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
