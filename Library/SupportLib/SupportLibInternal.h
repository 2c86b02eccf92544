// Helpers shared by the library's own sources; not for its users.
#pragma once
#include <SupportLib.h>

namespace SupportLibInternal {

// Every pool request of the library goes through these two, so the SMM
// build can refuse boot services in one place: once the library runs in
// SMM, boot-services memory is the operating system's to reuse and the boot
// services themselves may be gone.
VOID *AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size);
EFI_STATUS FreePool(VOID *Buffer);

// Plain byte loops: the library must work before and without boot services
// (in SMM), so it does not borrow their CopyMem and SetMem.
inline VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Length)
{
  auto *To = static_cast<UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  if (To < From) {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
}

inline VOID ZeroBytes(VOID *Buffer, UINTN Length)
{
  auto *To = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = 0;
  }
}

}  // namespace SupportLibInternal
