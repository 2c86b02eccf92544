// The PCI Express capability record that sits next to a device record, and
// the PCI Express routines the scan and the probe call.  The link and port
// set-up is not built yet: those routines succeed without touching the
// device, so the scan treats PCI Express functions as plain PCI ones.
#pragma once
#include "PciBus.h"

#pragma pack(push, 1)

struct PcieGen2Record {
  UINT32 DevCap2;
  UINT32 LinkCap2;
  UINT32 SlotCap2;
  UINT8 AriForwarding;
  UINT8 TargetSpeed;
  UINT8 Reserved0E[2];
  UINT8 Settings[8];      // setup bytes 21-28
  UINT8 MoreSettings[4];  // setup bytes 29-32
  PciDeviceRecord *Owner;
};
static_assert(sizeof(PcieGen2Record) == 36);
static_assert(OFFSET_OF(PcieGen2Record, Settings) == 16);
static_assert(OFFSET_OF(PcieGen2Record, MoreSettings) == 24);
static_assert(OFFSET_OF(PcieGen2Record, Owner) == 28);

struct PcieCapRecord {
  UINT16 CapOffset;
  UINT16 PcieCaps;  // bits 7:4 port type, bit 8 slot implemented
  UINT32 DevCap;
  UINT32 LinkCap;
  UINT32 SlotCap;
  UINT8 Reserved10[2];
  UINT8 LinkInitialised;
  UINT8 PathApplied;
  UINT8 Reserved14[2];
  UINT16 MaxPayloadValue;
  UINT16 L0sExitLatency;
  UINT16 L1ExitLatency;
  UINT8 LinkSpeed;
  UINT8 LinkWidth;
  PcieGen2Record *Gen2;
  VOID *Gen3;
  VOID *Vc;
  VOID *Sriov;
  VOID *Ari;
  VOID *Acs;
  VOID *Ats;
  VOID *Rcilc;
  UINT8 Settings[8];      // setup bytes 9-16
  UINT8 LinkSettings[4];  // setup bytes 17-20
  PciDeviceRecord *Owner;
};
static_assert(sizeof(PcieCapRecord) == 114);
static_assert(OFFSET_OF(PcieCapRecord, PcieCaps) == 2);
static_assert(OFFSET_OF(PcieCapRecord, Gen2) == 30);
static_assert(OFFSET_OF(PcieCapRecord, Rcilc) == 86);
static_assert(OFFSET_OF(PcieCapRecord, Settings) == 94);
static_assert(OFFSET_OF(PcieCapRecord, LinkSettings) == 102);
static_assert(OFFSET_OF(PcieCapRecord, Owner) == 106);

// The SR-IOV extended capability record: where the capability sits, its
// capabilities register, and the virtual-function BARs (a 64-bit VF BAR
// takes two registers and one record).
struct PcieSriovRecord {
  UINT16 Offset;
  UINT32 SriovCap;
  PciBarRecord VfBar[6];
};
static_assert(sizeof(PcieSriovRecord) == 354);
static_assert(OFFSET_OF(PcieSriovRecord, SriovCap) == 2);
static_assert(OFFSET_OF(PcieSriovRecord, VfBar) == 6);

// The PCI-X capability record.
struct PcixCapRecord {
  UINT16 CommandOffset;
  UINT32 PcixStatus;
  UINT16 PcixCommand;
  PciDeviceRecord *Owner;
};
static_assert(sizeof(PcixCapRecord) == 16);
static_assert(OFFSET_OF(PcixCapRecord, Owner) == 8);

#pragma pack(pop)

// PcieCaps port types.
#define PCIE_PORT_ROOT 4
#define PCIE_PORT_UPSTREAM 5
#define PCIE_PORT_DOWNSTREAM 6
#define PCIE_PORT_PCIE_TO_PCI 7
#define PCIE_PORT_PCI_TO_PCIE 8
#define PCIE_CAPS_SLOT_IMPLEMENTED 0x0100

inline UINT8 PciePortType(const PcieCapRecord *Cap) { return static_cast<UINT8>((Cap->PcieCaps >> 4) & 0x0F); }

EFI_STATUS InitPcieCap(PciDeviceRecord *Record, UINT8 *BusCursor, UINT8 SriovSupport);
BOOLEAN PcieGen2Usable(const PciDeviceRecord *Record);
// Waits for the function at Address below Bridge's slot to answer; Ids
// holds what it reads last.
EFI_STATUS WaitDeviceReady(PciBridgeRecord *Bridge, UINT64 Address, UINT32 *Ids);
EFI_STATUS EnableAriForwarding(PciDeviceRecord *Record, BOOLEAN *MultiFunction, BOOLEAN *Ari);
EFI_STATUS InitPciePort(PciBridgeRecord *Port);
// Releases what the capability record owns, and the record.
VOID FreePcieCap(PcieCapRecord *Cap);
