// Variable "SystemAccess": the access level of the user who entered setup
// (one byte), written by the password check outside the setup driver.
#pragma once
#include <Uefi/UefiBaseType.h>

#define SYSTEM_ACCESS_VARIABLE_GUID \
  { 0xE770BB69, 0xBCB4, 0x4D04, { 0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC } }
inline EFI_GUID gSystemAccessVariableGuid = SYSTEM_ACCESS_VARIABLE_GUID;

#define SYSTEM_ACCESS_VARIABLE_NAME u"SystemAccess"
