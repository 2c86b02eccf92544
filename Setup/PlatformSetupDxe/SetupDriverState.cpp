// The setup driver's state: one instance for the life of the image.
#include "PlatformSetupDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PlatformFixedPcds.h>

// Holds the records, handles and pointers that the driver's files share and clears them in one
// call, which the entry point makes before it stores anything in them.
PlatformSetupData SetupMainCopy;
PlatformSetupData SetupWorkCopy;
PlatformSetupData SetupSnapshot;

UINT32 mSetupAttributes;
UINT32 mBootMode;
EFI_HANDLE mSetupImageHandle;
PlatformTypeProtocol *mPlatformType;
const PlatformInfoHob *mPlatformInfo;
PlatformDataProtocol *mPlatformData;
EFI_HII_HANDLE mSetupHiiHandle;
EFI_HANDLE mSetupDriverHandle;
// Not cleared below, because the platform constructor sets it before the entry point runs and
// SetupPciAddress still needs that base afterwards.
UINT64 mPciExpressBase = FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS;

void ResetSetupDriverState(void)
{
  ZeroMem(&SetupMainCopy, sizeof(SetupMainCopy));
  ZeroMem(&SetupWorkCopy, sizeof(SetupWorkCopy));
  ZeroMem(&SetupSnapshot, sizeof(SetupSnapshot));
  mSetupAttributes = 0;
  mBootMode = 0;
  mSetupImageHandle = nullptr;
  mPlatformType = nullptr;
  mPlatformInfo = nullptr;
  mPlatformData = nullptr;
  mSetupHiiHandle = nullptr;
  mSetupDriverHandle = nullptr;
}
