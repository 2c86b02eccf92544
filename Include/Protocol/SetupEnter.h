// Installed by the setup browser when the user enters setup; the setup
// driver fills its information pages when it appears.
#pragma once
#include <Uefi/UefiBaseType.h>

#define SETUP_ENTER_PROTOCOL_GUID \
  { 0x71202EEE, 0x5F53, 0x40D9, { 0xAB, 0x3D, 0x9E, 0x0C, 0x26, 0xD9, 0x66, 0x57 } }
inline EFI_GUID gSetupEnterProtocolGuid = SETUP_ENTER_PROTOCOL_GUID;
