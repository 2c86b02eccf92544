// The reference code's platform data block and the protocol that carries
// its address.  The block is produced before any of the drivers starts and
// stays unchanged while they run.  Only the bytes the drivers read are
// named; the rest of the producer's block is reserved.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PLATFORM_DATA_PROTOCOL_GUID \
  { 0xA7CED760, 0xC71C, 0x4E1A, { 0xAC, 0xB1, 0x89, 0x60, 0x4D, 0x52, 0x16, 0xCB } }
inline EFI_GUID gPlatformDataProtocolGuid = PLATFORM_DATA_PROTOCOL_GUID;

#define PLATFORM_MAX_SOCKETS 4
#define PLATFORM_MAX_IIO_UNITS 4

// QpiLinkSpeed indices, 5.6 GT/s up to 9.6 GT/s in 0.8 GT/s steps.
#define PLATFORM_QPI_SPEED_5_6GT 0
#define PLATFORM_QPI_SPEED_9_6GT 5

#pragma pack(push, 1)

struct PlatformSocket {
  UINT8 Valid;                // socket present
  UINT8 UncoreBus;            // PCI bus of the socket's uncore registers
  UINT32 ProximityDomain;     // NUMA proximity domain of the socket
  UINT8 Reserved06[22 - 6];
};
static_assert(sizeof(PlatformSocket) == 22);
static_assert(OFFSET_OF(PlatformSocket, UncoreBus) == 0x01);
static_assert(OFFSET_OF(PlatformSocket, ProximityDomain) == 0x02);

struct PlatformSocketIio {
  UINT8 Enabled;              // the socket's IIO is enabled
  UINT8 IioBus;               // PCI bus of the socket's IIO registers
  UINT8 Reserved02[19 - 2];
};
static_assert(sizeof(PlatformSocketIio) == 19);
static_assert(OFFSET_OF(PlatformSocketIio, IioBus) == 0x01);

struct PlatformIioUnit {
  UINT8 Valid;                // unit present
  UINT8 SocketId;             // socket of the unit
  UINT8 BusBase;              // first PCI bus of the unit
  UINT8 BusLimit;             // bus limit; the root bridge's last bus is BusLimit - 1
  UINT16 IoBase;
  UINT16 IoLimit;
  UINT8 Reserved08[0x18 - 0x08];
  UINT32 MmiolBase;
  UINT32 MmiolLimit;
  UINT64 MmiohBase;
  UINT64 MmiohLimit;
  UINT8 Reserved30[0x34 - 0x30];
  UINT32 VtdBase;             // base of the unit's DMA-remapping registers
  UINT8 Reserved38[78 - 0x38];
};
static_assert(sizeof(PlatformIioUnit) == 78);
static_assert(OFFSET_OF(PlatformIioUnit, SocketId) == 0x01);
static_assert(OFFSET_OF(PlatformIioUnit, BusBase) == 0x02);
static_assert(OFFSET_OF(PlatformIioUnit, BusLimit) == 0x03);
static_assert(OFFSET_OF(PlatformIioUnit, IoBase) == 0x04);
static_assert(OFFSET_OF(PlatformIioUnit, IoLimit) == 0x06);
static_assert(OFFSET_OF(PlatformIioUnit, MmiolBase) == 0x18);
static_assert(OFFSET_OF(PlatformIioUnit, MmiolLimit) == 0x1C);
static_assert(OFFSET_OF(PlatformIioUnit, MmiohBase) == 0x20);
static_assert(OFFSET_OF(PlatformIioUnit, MmiohLimit) == 0x28);
static_assert(OFFSET_OF(PlatformIioUnit, VtdBase) == 0x34);

struct PlatformData {
  UINT8 Reserved0000[0x0002];
  UINT8 X2ApicIrSupport;          // x2APIC interrupt remapping supported
  UINT8 InterruptRemapSupport;    // interrupt remapping supported
  UINT8 Reserved0004[0x0007 - 0x0004];
  UINT8 AtsSupport;               // address translation services supported
  UINT8 Reserved0008[0x0E65 - 0x0008];
  UINT32 MmiolBase;               // system low MMIO window
  UINT32 MmiolLimit;
  UINT64 MmiohBase;               // system high MMIO window
  UINT64 MmiohLimit;
  PlatformSocket Socket[PLATFORM_MAX_SOCKETS];
  PlatformSocketIio SocketIio[PLATFORM_MAX_SOCKETS];
  UINT8 Reserved0F21[0x0F25 - 0x0F21];
  UINT32 PlatformAddress;         // handed to the ACPI code in MB units
  UINT8 Reserved0F29[0x0F41 - 0x0F29];
  UINT64 MmcfgBase;               // PCI Express configuration base
  UINT32 MmcfgSize;
  UINT8 Reserved0F4D[0x0F51 - 0x0F4D];
  UINT8 MmiohEnabled;             // the units' high MMIO windows are valid
  PlatformIioUnit IioUnit[PLATFORM_MAX_IIO_UNITS];
  UINT8 IioUnitCount;             // see PlatformDataIioUnitCount
  UINT8 Reserved108B[0x14E8 - 0x108B];
  UINT8 MaxRatio[PLATFORM_MAX_SOCKETS];   // maximum core ratio per socket
  UINT8 MinRatio[PLATFORM_MAX_SOCKETS];   // minimum core ratio per socket
  UINT8 Reserved14F0;
  UINT8 QpiFastMode;              // 0: the QPI links run in slow mode
  UINT8 QpiLinkSpeed;             // PLATFORM_QPI_SPEED_* index
  UINT8 Reserved14F3[0x14F6 - 0x14F3];
  UINT8 IsocVtdEnable[2];         // isochronous remapping unit reported
  UINT8 CpuStepping;
  UINT8 Reserved14F9[0x14FD - 0x14F9];
  UINT8 CpuType;                  // 0 to 2
  UINT8 CpuSubType;               // 0 to 2
  UINT8 CpuCount;                 // number of processor sockets
  UINT32 SocketBitmap;            // bit s: socket s present
  UINT8 Reserved1504[0x1507 - 0x1504];
  UINT32 TopOfMemory;             // top of system memory, 64 MB units
  UINT8 Reserved150B[0x150F - 0x150B];
  UINT32 RcRevision;              // bits 27:24, 23:20, 19:16: the three parts
  UINT8 Reserved1513[0x152C - 0x1513];
  UINT8 PlatformOption;
  UINT8 Reserved152D;
  UINT16 NodeMaskReference;
  UINT8 ClusterOnDie;             // non-zero: two NUMA clusters per socket
};

struct PlatformDataProtocol {
  PlatformData *Data;             // the platform data block
};

#pragma pack(pop)

static_assert(sizeof(PlatformData) == 0x1531);
static_assert(OFFSET_OF(PlatformData, X2ApicIrSupport) == 0x0002);
static_assert(OFFSET_OF(PlatformData, InterruptRemapSupport) == 0x0003);
static_assert(OFFSET_OF(PlatformData, AtsSupport) == 0x0007);
static_assert(OFFSET_OF(PlatformData, MmiolBase) == 0x0E65);
static_assert(OFFSET_OF(PlatformData, MmiolLimit) == 0x0E69);
static_assert(OFFSET_OF(PlatformData, MmiohBase) == 0x0E6D);
static_assert(OFFSET_OF(PlatformData, MmiohLimit) == 0x0E75);
static_assert(OFFSET_OF(PlatformData, Socket) == 0x0E7D);
static_assert(OFFSET_OF(PlatformData, SocketIio) == 0x0ED5);
static_assert(OFFSET_OF(PlatformData, PlatformAddress) == 0x0F25);
static_assert(OFFSET_OF(PlatformData, MmcfgBase) == 0x0F41);
static_assert(OFFSET_OF(PlatformData, MmcfgSize) == 0x0F49);
static_assert(OFFSET_OF(PlatformData, MmiohEnabled) == 0x0F51);
static_assert(OFFSET_OF(PlatformData, IioUnit) == 0x0F52);
static_assert(OFFSET_OF(PlatformData, IioUnitCount) == 0x108A);
static_assert(OFFSET_OF(PlatformData, MaxRatio) == 0x14E8);
static_assert(OFFSET_OF(PlatformData, MinRatio) == 0x14EC);
static_assert(OFFSET_OF(PlatformData, QpiFastMode) == 0x14F1);
static_assert(OFFSET_OF(PlatformData, QpiLinkSpeed) == 0x14F2);
static_assert(OFFSET_OF(PlatformData, IsocVtdEnable) == 0x14F6);
static_assert(OFFSET_OF(PlatformData, CpuStepping) == 0x14F8);
static_assert(OFFSET_OF(PlatformData, CpuType) == 0x14FD);
static_assert(OFFSET_OF(PlatformData, CpuSubType) == 0x14FE);
static_assert(OFFSET_OF(PlatformData, CpuCount) == 0x14FF);
static_assert(OFFSET_OF(PlatformData, SocketBitmap) == 0x1500);
static_assert(OFFSET_OF(PlatformData, TopOfMemory) == 0x1507);
static_assert(OFFSET_OF(PlatformData, RcRevision) == 0x150F);
static_assert(OFFSET_OF(PlatformData, PlatformOption) == 0x152C);
static_assert(OFFSET_OF(PlatformData, NodeMaskReference) == 0x152E);
static_assert(OFFSET_OF(PlatformData, ClusterOnDie) == 0x1530);
static_assert(sizeof(PlatformDataProtocol) == 8);

// IioUnitCount comes from outside the drivers and is used as a loop bound
// over IioUnit[]: a count above the table is cut to the table so that no
// caller walks past the last unit.
inline UINT8 PlatformDataIioUnitCount(const PlatformData *Data)
{
  if (Data == NULL) {
    return 0;
  }
  return Data->IioUnitCount > PLATFORM_MAX_IIO_UNITS ? (UINT8)PLATFORM_MAX_IIO_UNITS : Data->IioUnitCount;
}
