// The memory RAS driver's SMM interface: the SMRAM copy of the memory map,
// the low half of the MMCFG base and the driver's services (register
// access, address translation both ways, correctable-error scans, device
// tagging, rank sparing, patrol-scrub save and restore, legacy-region
// access).  No slot takes a "this" pointer.  Slots the table does not name
// are NULL.
//
// The event slots (SparingEvent, DeviceTagEvent, ClearRankOverflow) share
// one convention: event type 0 = a rank of the node has overflowed (the
// node came from ScanCorrectedErrors), 1 = recovery work is pending on the
// node (from GetPendingNodeMask); *Handled is set to 1 when the slot took
// the event and to 0 when it did not.
//
// SystemAddressToDimm, ReadCsr and WriteCsr may be called from several
// processors at once; every other slot runs on the one processor that
// handles the SMI.
#pragma once
#include <Guid/MemoryMapHob.h>
#include <Uefi/UefiBaseType.h>

#define MEMORY_RAS_PROTOCOL_GUID \
  { 0x6D7E4A32, 0x9A73, 0x46BA, { 0x94, 0xA2, 0x5F, 0x2F, 0x25, 0xEF, 0x3E, 0x29 } }
inline EFI_GUID gMemoryRasProtocolGuid = MEMORY_RAS_PROTOCOL_GUID;

#define MEMORY_RAS_EVENT_OVERFLOW 0
#define MEMORY_RAS_EVENT_PENDING 1

typedef UINT64(EFIAPI *MEMORY_RAS_GET_CSR_ADDRESS)(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId);
// The first argument is a memory node for boxes 0Bh-0Dh and a socket for
// every other box.
typedef UINT32(EFIAPI *MEMORY_RAS_READ_CSR)(UINT8 SocketOrNode, UINT8 BoxInstance, UINT32 CsrId);
typedef VOID(EFIAPI *MEMORY_RAS_WRITE_CSR)(UINT8 SocketOrNode, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value);
typedef UINT32(EFIAPI *MEMORY_RAS_READ_PCI_CONFIG)(UINT8 Socket, UINT32 PciAddress);
typedef VOID(EFIAPI *MEMORY_RAS_WRITE_PCI_CONFIG)(UINT8 Socket, UINT32 PciAddress, UINT32 Value);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_NODE_PRESENCE)(UINT8 Node, UINT8 *Present);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_NODE_OPERATION)(UINT8 Node);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_SYSTEM_ADDRESS_TO_DIMM)(UINT64 Address, UINT8 *Socket, UINT8 *Mc,
                                                             UINT8 *Channel, UINT8 *Dimm, UINT8 *Rank, UINT32 *Row,
                                                             UINT32 *Column, UINT8 *Bank, UINT8 *BankGroup,
                                                             UINT8 *Extra);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_DIMM_TO_SYSTEM_ADDRESS)(UINT8 Socket, UINT8 Mc, UINT8 Channel, UINT8 Dimm,
                                                             UINT8 Rank, UINT32 Row, UINT32 Column, UINT8 Bank,
                                                             UINT8 BankGroup, UINT8 Extra, UINT64 *Address);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_INIT)(VOID);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_EVENT)(UINT8 Node, UINT32 EventType, UINT8 *Handled);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_SCAN_CORRECTED_ERRORS)(UINT32 *NodeMask);
typedef UINT32(EFIAPI *MEMORY_RAS_GET_PENDING_NODE_MASK)(UINT32 *NodeMask);
typedef UINT8(EFIAPI *MEMORY_RAS_GET_LAST_ERROR_LOCATION)(UINT8 Node, UINT8 *Channel, UINT8 *Dimm, UINT8 *Rank);
typedef EFI_STATUS(EFIAPI *MEMORY_RAS_LEGACY_REGION)(UINT8 Socket);

#pragma pack(push, 1)
struct MemoryRasProtocol {
  MemoryMapHob *MemoryMap;                            // SMRAM copy of the memory map
  UINT8 Reserved008[0x088 - 0x008];
  UINT32 MmcfgBaseLow;                                // low 32 bits of the MMCFG base
  UINT8 Reserved08C[0x0B0 - 0x08C];
  MEMORY_RAS_GET_CSR_ADDRESS GetCsrAddress;
  VOID *Reserved0B8;
  MEMORY_RAS_READ_CSR ReadCsr;
  MEMORY_RAS_WRITE_CSR WriteCsr;
  MEMORY_RAS_READ_PCI_CONFIG ReadPciConfig;           // always 0
  MEMORY_RAS_WRITE_PCI_CONFIG WritePciConfig;         // does nothing
  MEMORY_RAS_NODE_PRESENCE IsNodePresent;
  VOID *Reserved0E8;
  MEMORY_RAS_NODE_OPERATION ReservedNodeHook;         // does nothing
  MEMORY_RAS_NODE_OPERATION RestorePatrolScrub;
  MEMORY_RAS_NODE_OPERATION SaveAndStopPatrolScrub;
  VOID *Reserved108[4];
  MEMORY_RAS_NODE_PRESENCE GetNodePresence;
  VOID *Reserved130[3];
  MEMORY_RAS_SYSTEM_ADDRESS_TO_DIMM SystemAddressToDimm;
  MEMORY_RAS_DIMM_TO_SYSTEM_ADDRESS DimmToSystemAddress;
  VOID *Reserved158[3];
  MEMORY_RAS_INIT InitRankStates;
  MEMORY_RAS_EVENT SparingEvent;
  VOID *Reserved180[2];
  MEMORY_RAS_INIT InitDeviceTagEligibility;
  MEMORY_RAS_EVENT DeviceTagEvent;
  MEMORY_RAS_EVENT ClearRankOverflow;
  MEMORY_RAS_SCAN_CORRECTED_ERRORS ScanCorrectedErrors;
  MEMORY_RAS_GET_PENDING_NODE_MASK GetPendingNodeMask;
  MEMORY_RAS_GET_LAST_ERROR_LOCATION GetLastErrorLocation;
  MEMORY_RAS_LEGACY_REGION OpenLegacyRegion;
  MEMORY_RAS_LEGACY_REGION RestoreLegacyRegion;
  VOID *Reserved1D0[3];
};
#pragma pack(pop)

static_assert(sizeof(MemoryRasProtocol) == 488);
static_assert(OFFSET_OF(MemoryRasProtocol, MmcfgBaseLow) == 0x088);
static_assert(OFFSET_OF(MemoryRasProtocol, GetCsrAddress) == 0x0B0);
static_assert(OFFSET_OF(MemoryRasProtocol, ReadCsr) == 0x0C0);
static_assert(OFFSET_OF(MemoryRasProtocol, WriteCsr) == 0x0C8);
static_assert(OFFSET_OF(MemoryRasProtocol, ReadPciConfig) == 0x0D0);
static_assert(OFFSET_OF(MemoryRasProtocol, WritePciConfig) == 0x0D8);
static_assert(OFFSET_OF(MemoryRasProtocol, IsNodePresent) == 0x0E0);
static_assert(OFFSET_OF(MemoryRasProtocol, ReservedNodeHook) == 0x0F0);
static_assert(OFFSET_OF(MemoryRasProtocol, RestorePatrolScrub) == 0x0F8);
static_assert(OFFSET_OF(MemoryRasProtocol, SaveAndStopPatrolScrub) == 0x100);
static_assert(OFFSET_OF(MemoryRasProtocol, GetNodePresence) == 0x128);
static_assert(OFFSET_OF(MemoryRasProtocol, SystemAddressToDimm) == 0x148);
static_assert(OFFSET_OF(MemoryRasProtocol, DimmToSystemAddress) == 0x150);
static_assert(OFFSET_OF(MemoryRasProtocol, InitRankStates) == 0x170);
static_assert(OFFSET_OF(MemoryRasProtocol, SparingEvent) == 0x178);
static_assert(OFFSET_OF(MemoryRasProtocol, InitDeviceTagEligibility) == 0x190);
static_assert(OFFSET_OF(MemoryRasProtocol, DeviceTagEvent) == 0x198);
static_assert(OFFSET_OF(MemoryRasProtocol, ClearRankOverflow) == 0x1A0);
static_assert(OFFSET_OF(MemoryRasProtocol, ScanCorrectedErrors) == 0x1A8);
static_assert(OFFSET_OF(MemoryRasProtocol, GetPendingNodeMask) == 0x1B0);
static_assert(OFFSET_OF(MemoryRasProtocol, GetLastErrorLocation) == 0x1B8);
static_assert(OFFSET_OF(MemoryRasProtocol, OpenLegacyRegion) == 0x1C0);
static_assert(OFFSET_OF(MemoryRasProtocol, RestoreLegacyRegion) == 0x1C8);
