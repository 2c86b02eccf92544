// The save-time check: after the user saved setup, applies the TXT option's
// dependencies, keeps four PCDs in step with two options, and tells whether
// the saved options need a reset to take effect.
#include "PlatformSetupDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
#include <Protocol/SetupResetCheck.h>

namespace {

// Dynamic PCDs that follow the SMM options.
constexpr UINTN PCD_TOKEN_SMM_SAVE_STATE = 0x05;
constexpr UINTN PcdTokensTargetedSmi[] = {0x31, 0x32, 0x33};

// Options that the processors, the memory controller or the uncore take
// only at reset: a change of any of them needs one.
struct ResetRange {
  UINT16 Offset;
  UINT16 Length;
};
constexpr ResetRange ResetOptions[] = {
    {0xF92, 0x1060 - 0xF92 + 1},  // QPI options
    {OFFSET_OF(PlatformSetupData, Virtualization), 1},
    {OFFSET_OF(PlatformSetupData, Smx), 1},
    {OFFSET_OF(PlatformSetupData, MsrLockControl), 1},
    {OFFSET_OF(PlatformSetupData, Ufs), 1},
    {OFFSET_OF(PlatformSetupData, MmcfgBase), 4},
    {OFFSET_OF(PlatformSetupData, MmiohBase), 4},
    {OFFSET_OF(PlatformSetupData, MmioHighSize), 4},
    {OFFSET_OF(PlatformSetupData, IsocMode), 1},
    {OFFSET_OF(PlatformSetupData, MeSegMode), 1},
    {OFFSET_OF(PlatformSetupData, Numa), 1},
    {OFFSET_OF(PlatformSetupData, RasMode), 1},
    {OFFSET_OF(PlatformSetupData, DataScrambling), 1},
};
static_assert(ResetOptions[0].Length == 207);

// The values last given to the PCDs.  Comparing with these rather than
// with the boot snapshot keeps the PCDs right when a change is saved and
// then undone within one boot.
UINT8 mLastSmmSaveState;
UINT8 mLastTargetedSmi;

BOOLEAN ResetOptionsChanged(const PlatformSetupData *Now, const PlatformSetupData *Boot)
{
  const UINT8 *A = (const UINT8 *)Now;
  const UINT8 *B = (const UINT8 *)Boot;
  for (const ResetRange &Range : ResetOptions) {
    if (CompareMem(A + Range.Offset, B + Range.Offset, Range.Length) != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

void ResetSetupPcdState(void)
{
  mLastSmmSaveState = SetupSnapshot.SmmSaveState;
  mLastTargetedSmi = SetupSnapshot.TargetedSmi;
}

void EFIAPI CheckSetupResetNeeded(UINT8 *Flags)
{
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadSetupRecord(&SetupMainCopy, &Attributes))) {
    return;
  }
  // TXT needs SMX and VT, and a locked chipset.
  if (SetupMainCopy.TxtSupport != 0) {
    SetupMainCopy.Smx = 1;
    SetupMainCopy.Virtualization = 1;
    SetupMainCopy.LockChipset = 1;
  }
  SaveSetupRecord(&SetupMainCopy, Attributes);

  if (SetupMainCopy.SmmSaveState != mLastSmmSaveState) {
    PcdSetBoolS(PCD_TOKEN_SMM_SAVE_STATE, SetupMainCopy.SmmSaveState != 0);
    mLastSmmSaveState = SetupMainCopy.SmmSaveState;
  }
  if (SetupMainCopy.TargetedSmi != mLastTargetedSmi) {
    for (UINTN Token : PcdTokensTargetedSmi) {
      PcdSetBoolS(Token, SetupMainCopy.TargetedSmi != 0);
    }
    mLastTargetedSmi = SetupMainCopy.TargetedSmi;
  }

  if (Flags != nullptr && ResetOptionsChanged(&SetupMainCopy, &SetupSnapshot)) {
    *Flags = (UINT8)((*Flags & ~SETUP_RESET_CHECK_CLEARED_WITH_RESET) | SETUP_RESET_CHECK_RESET_NEEDED);
  }
}
