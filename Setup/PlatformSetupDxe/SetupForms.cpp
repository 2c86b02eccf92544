// Registration of the setup forms: the record's creation on the first boot,
// then (where the platform has HII) the forms, the configuration access and
// the first-boot defaults.
#include "PlatformSetupDxe.h"

#include <SetupRecordImages.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

EFI_STATUS RegisterSetupForms(EFI_HANDLE ImageHandle)
{
  ZeroMem(&SetupMainCopy, sizeof(SetupMainCopy));
  ZeroMem(&SetupWorkCopy, sizeof(SetupWorkCopy));
  UINT32 Attributes = 0;
  // Any failure to read the record whole (absent, of another size, a
  // store error) makes this a first boot.
  BOOLEAN FirstBoot = EFI_ERROR(ReadSetupRecord(&SetupMainCopy, &Attributes));
  if (FirstBoot) {
    CopyMem((UINT8 *)&SetupWorkCopy + RC_DEFAULTS_IMAGE_OFFSET, gRcDefaultsImage, RC_DEFAULTS_IMAGE_SIZE);
    SetupWorkCopy.OverclockingAvailable =
        mPlatformType != nullptr && IsOverclockingBoard(mPlatformType->BoardId) ? 1 : 0;
    mSetupAttributes = SETUP_VARIABLE_ATTRIBUTES;
    SaveSetupRecord(&SetupWorkCopy, mSetupAttributes);
    // The main copy is what start-up saves last: it starts as the image
    // just stored, so that forms or defaults that fail to come up leave the
    // image in place instead of a zeroed record.
    CopyMem(&SetupMainCopy, &SetupWorkCopy, sizeof(SetupMainCopy));
  } else {
    mSetupAttributes = Attributes;
    // Values the forms could never have stored (a damaged store, a record
    // of an older layout of the same size) go back to their defaults.
    UINTN Repaired = RepairSetupRecord(&SetupMainCopy);
    if (Repaired != 0) {
      DEBUG((DEBUG_WARN, "TavekSetup: %u fields repaired\n", (UINT32)Repaired));
    }
  }
  return PublishSetupForms(ImageHandle, FirstBoot);
}

#if !SETUP_HAVE_HII
EFI_STATUS PublishSetupForms(EFI_HANDLE ImageHandle, BOOLEAN FirstBoot)
{
  return EFI_UNSUPPORTED;
}
#endif
