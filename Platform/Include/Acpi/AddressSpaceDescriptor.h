// ACPI QWORD address space descriptor and end tag, the resource format the
// PCI host-bridge protocols exchange.
#pragma once
#include <Uefi/UefiBaseType.h>

#define ACPI_ADDRESS_SPACE_DESCRIPTOR 0x8A
#define ACPI_END_TAG_DESCRIPTOR 0x79

#define ACPI_ADDRESS_SPACE_TYPE_MEM 0x00
#define ACPI_ADDRESS_SPACE_TYPE_IO 0x01
#define ACPI_ADDRESS_SPACE_TYPE_BUS 0x02

#pragma pack(push, 1)
struct EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;  // ACPI_ADDRESS_SPACE_DESCRIPTOR
  UINT16 Len;  // 2Bh: the bytes after this field
  UINT8 ResType;
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};
struct EFI_ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;  // ACPI_END_TAG_DESCRIPTOR
  UINT8 Checksum;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46);
static_assert(sizeof(EFI_ACPI_END_TAG_DESCRIPTOR) == 2);
