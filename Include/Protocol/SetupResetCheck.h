// Called by the setup browser after the user saved setup: applies the
// dependencies of the saved options and tells whether they need a reset.
#pragma once
#include <Uefi/UefiBaseType.h>

#define SETUP_RESET_CHECK_PROTOCOL_GUID \
  { 0x45ADA968, 0xA8C5, 0x4F30, { 0xAC, 0xD4, 0xF5, 0x13, 0xBC, 0xE5, 0xB0, 0xB3 } }
inline EFI_GUID gSetupResetCheckProtocolGuid = SETUP_RESET_CHECK_PROTOCOL_GUID;

// Flags bit 0: a reset is needed.  When it is, bits 1 and 2 are cleared;
// otherwise *Flags is left alone.
#define SETUP_RESET_CHECK_RESET_NEEDED 0x01
#define SETUP_RESET_CHECK_CLEARED_WITH_RESET 0x06

typedef void(EFIAPI *SETUP_CHECK_RESET_NEEDED)(UINT8 *Flags);

struct SetupResetCheckProtocol {
  SETUP_CHECK_RESET_NEEDED CheckSetupResetNeeded;
};
