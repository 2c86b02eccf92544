// SMM configuration-table entry of the runtime-services table that SMM code
// uses instead of the UEFI one (which the operating system can patch).  The
// table is laid out as EFI_RUNTIME_SERVICES and lives in SMRAM.
#pragma once
#include <Uefi/UefiBaseType.h>

#define SMM_RUNTIME_SERVICES_TABLE_GUID \
  { 0x395C33FE, 0x287F, 0x413E, { 0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E } }
inline EFI_GUID gSmmRuntimeServicesTableGuid = SMM_RUNTIME_SERVICES_TABLE_GUID;
