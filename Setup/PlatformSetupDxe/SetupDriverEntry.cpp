// The setup driver's entry point: keeps the setup record in existence and in
// step with the board, publishes the small variables the forms and later
// phases read, and installs the driver's protocols.
#include "PlatformSetupDxe.h"

#include <Protocol/SetupResetCheck.h>
#include <Protocol/SpdAddress.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// The DIMMs' SPD devices on the SMBus.
constexpr UINT8 SpdAddresses[] = {0xA0, 0xA2, 0xA4, 0xA6};
SpdAddressProtocol mSpdAddress = {ARRAY_SIZE(SpdAddresses), SpdAddresses};

SetupResetCheckProtocol mSetupResetCheck = {CheckSetupResetNeeded};

// The two text fields of the record and the variables that tell whether
// they are set.
const SetupFieldState FieldState1 = {SetupMainCopy.UnicodeField1, 1};
const SetupFieldState FieldState0 = {SetupMainCopy.UnicodeField0, 0};

template <typename Interface>
Interface *LocateInterface(EFI_GUID *Guid)
{
  VOID *Found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, &Found))) {
    return nullptr;
  }
  return (Interface *)Found;
}

// SocketPresent, stored at once and kept in the main copy: present unless
// the platform data says otherwise.
void UpdateSocketPresent(void)
{
  UINT8 Present[PLATFORM_MAX_SOCKETS] = {1, 1, 1, 1};
  if (mPlatformData != nullptr && mPlatformData->Data != nullptr) {
    UINT32 Bitmap;
    CopyMem(&Bitmap, &mPlatformData->Data->SocketBitmap, sizeof(Bitmap));
    for (UINTN Socket = 0; Socket < PLATFORM_MAX_SOCKETS; Socket++) {
      Present[Socket] = (UINT8)((Bitmap >> Socket) & 1);
    }
  }
  static_assert(sizeof(SetupWorkCopy.SocketPresent) == sizeof(Present));
  UINT32 Attributes = 0;
  // Only a record read whole may be written back: saving the scratch copy
  // after a failed read would store whatever it held before.
  if (!EFI_ERROR(ReadSetupRecord(&SetupWorkCopy, &Attributes))) {
    CopyMem(SetupWorkCopy.SocketPresent, Present, sizeof(Present));
    SaveSetupRecord(&SetupWorkCopy, Attributes);
  }
  CopyMem(SetupMainCopy.SocketPresent, Present, sizeof(Present));
}

void InstallOnNewHandle(EFI_GUID *Guid, VOID *Interface)
{
  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
}

}  // namespace

EFI_STATUS EFIAPI SetupDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  ResetSetupDriverState();
  mSetupImageHandle = ImageHandle;
  mBootMode = GetBootModeHob();
  mPlatformInfo = FindPlatformInfoHob();

#if SETUP_HAVE_HII
  mHiiDatabase = LocateInterface<EFI_HII_DATABASE_PROTOCOL>(&gEfiHiiDatabaseProtocolGuid);
  mHiiString = LocateInterface<EFI_HII_STRING_PROTOCOL>(&gEfiHiiStringProtocolGuid);
  mHiiConfigRouting = LocateInterface<EFI_HII_CONFIG_ROUTING_PROTOCOL>(&gEfiHiiConfigRoutingProtocolGuid);
#endif
  mPlatformType = LocateInterface<PlatformTypeProtocol>(&gPlatformTypeProtocolGuid);

  ReadSetupRecord(&SetupMainCopy, &mSetupAttributes);
  RegisterSetupForms(ImageHandle);

  PublishPlatformFeatureVariable();

  mPlatformData = LocateInterface<PlatformDataProtocol>(&gPlatformDataProtocolGuid);
  UpdateSocketPresent();

  ApplyBoardFixups(&SetupMainCopy);
  SaveSetupRecord(&SetupMainCopy, mSetupAttributes);
  CopyMem(&SetupSnapshot, &SetupMainCopy, sizeof(SetupSnapshot));
  ResetSetupPcdState();

  PublishFieldStateVariable(&FieldState1);
  PublishFieldStateVariable(&FieldState0);

  InstallOnNewHandle(&gSpdAddressProtocolGuid, &mSpdAddress);
  InstallOnNewHandle(&gSetupResetCheckProtocolGuid, &mSetupResetCheck);

  PublishSetupFeatureSupport();
  return EFI_SUCCESS;
}
