// Stands in for driver code: built with the drivers' flags (no exceptions),
// it calls ResetSystem through the runtime-services table two frames deep,
// the inner frame reached through a function pointer, and counts how often
// control came back.
#include <Uefi/Uefi.h>

namespace {

__attribute__((noinline)) VOID EFIAPI CallReset(EFI_RUNTIME_SERVICES *Rt, UINT32 *Returns)
{
  Rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  *Returns += 1;
}

typedef VOID(EFIAPI *CALL_RESET)(EFI_RUNTIME_SERVICES *Rt, UINT32 *Returns);
CALL_RESET volatile CallResetPointer = CallReset;

}  // namespace

extern "C" __attribute__((visibility("default"))) UINT32 EFIAPI ResetProbeEntry(EFI_RUNTIME_SERVICES *Rt,
                                                                                  UINT32 *Returns)
{
  volatile UINT32 Frame[16];
  for (UINT32 Index = 0; Index < 16; Index++) {
    Frame[Index] = Index;
  }
  CallResetPointer(Rt, Returns);
  *Returns += 1;
  return Frame[3];
}
