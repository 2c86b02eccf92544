// The platform feature word left by the platform initialisation as a GUID
// HOB.  The setup driver reads the first UINT16 of the HOB's data and
// publishes it as variable "72".
#pragma once
#include <Uefi/UefiBaseType.h>

#define PLATFORM_FEATURE_HOB_GUID \
  { 0x0D1B9C8E, 0xF77B, 0x4632, { 0x83, 0x43, 0x91, 0xF4, 0x3D, 0x9A, 0x85, 0x60 } }
inline EFI_GUID gPlatformFeatureHobGuid = PLATFORM_FEATURE_HOB_GUID;
