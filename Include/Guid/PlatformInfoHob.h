// Platform information left by the platform initialisation as a GUID HOB.
// The record is the HOB's data: it starts right after the GUID extension
// header (8-byte generic header plus the 16-byte name).  Only the bytes the
// drivers read are named; the rest of the producer's record is reserved.
#pragma once
#include <Guid/GuidHobRecord.h>
#include <Uefi/UefiBaseType.h>

#define PLATFORM_INFO_HOB_GUID \
  { 0x1E2ACC41, 0xE26A, 0x483D, { 0xAF, 0xC7, 0xA0, 0x56, 0xC3, 0x4E, 0x08, 0x7B } }
inline EFI_GUID gPlatformInfoHobGuid = PLATFORM_INFO_HOB_GUID;

// Offset of the record from the start of its HOB.
#define PLATFORM_INFO_HOB_DATA_OFFSET 0x18
static_assert(PLATFORM_INFO_HOB_DATA_OFFSET == sizeof(EFI_HOB_GUID_TYPE));

// X2ApicMode value of a platform whose processors run in x2APIC mode.
#define PLATFORM_INFO_X2APIC_MODE_X2APIC 2
#define PLATFORM_INFO_X2APIC_MODE_XAPIC 1

// IoApicFlags: bit s + 1 marks the IIO IOAPIC of socket s (bit 0 is not a
// socket's).
#define PLATFORM_INFO_IOAPIC_FLAG(Socket) ((UINT8)(1U << ((Socket) + 1)))

#pragma pack(push, 1)
struct PlatformInfoHob {
  UINT8 Reserved0[0x46];
  UINT8 BoardType;            // board identifier
  UINT8 Reserved47[0x63 - 0x47];
  UINT64 MmcfgBase;           // base of the PCI Express configuration window
  UINT32 MmcfgSize;           // its size in bytes (1 MB per bus)
  UINT8 Reserved6F[0x7D - 0x6F];
  UINT32 Tolm;                // top of low memory, exclusive, below 4 GB
  UINT8 Reserved81[0xB9 - 0x81];
  UINT8 IoApicFlags;          // PLATFORM_INFO_IOAPIC_FLAG(s) per socket
  UINT8 ReservedBA[0xC4 - 0xBA];
  UINT8 X2ApicMode;           // PLATFORM_INFO_X2APIC_MODE_*
};
#pragma pack(pop)

static_assert(sizeof(PlatformInfoHob) == 0xC5);
static_assert(OFFSET_OF(PlatformInfoHob, BoardType) == 0x46);
static_assert(OFFSET_OF(PlatformInfoHob, MmcfgBase) == 0x63);
static_assert(OFFSET_OF(PlatformInfoHob, MmcfgSize) == 0x6B);
static_assert(OFFSET_OF(PlatformInfoHob, Tolm) == 0x7D);
static_assert(OFFSET_OF(PlatformInfoHob, IoApicFlags) == 0xB9);
static_assert(OFFSET_OF(PlatformInfoHob, X2ApicMode) == 0xC4);
