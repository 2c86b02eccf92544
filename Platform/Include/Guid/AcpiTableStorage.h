// Name of the firmware file that holds the platform's ACPI tables, one
// table per raw section.
#pragma once
#include <Uefi/UefiBaseType.h>

#define EFI_ACPI_TABLE_STORAGE_GUID \
  { 0x7E374E25, 0x8E01, 0x4FEE, { 0x87, 0xF2, 0x39, 0x0C, 0x23, 0xC6, 0x06, 0xCD } }
inline EFI_GUID gEfiAcpiTableStorageGuid = EFI_ACPI_TABLE_STORAGE_GUID;
