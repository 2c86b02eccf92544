// Private records and internal interfaces of the memory RAS SMM driver.
#pragma once
#include <Guid/MemoryMapHob.h>
#include <PlatformSetupData.h>
#include <Protocol/CsrAccess.h>
#include <Protocol/MemoryRas.h>
#include <Register/MemoryControllerRas.h>
#include <Uefi/Uefi.h>

// MemoryRasPrivate.Signature while the interface is being filled, and once
// it is complete.
#define MEMORY_RAS_SIGNATURE_FILLING 0x12345678ULL
#define MEMORY_RAS_SIGNATURE SIGNATURE_32('R', 'M', 'E', 'M')

struct MemoryRasPrivate {
  UINT64 Signature;
  EFI_HANDLE Handle;                    // where MemoryRasProtocol is installed
  MemoryRasProtocol *Interface;
};
static_assert(sizeof(MemoryRasPrivate) == 24);

// In lockstep a failing device number above these lies on the partner
// channel.
#define LOCKSTEP_X4_LAST_DEVICE 17
#define LOCKSTEP_X8_LAST_DEVICE 8

// UpdateRasEventMask operations.
#define RAS_EVENT_MASK_SET 0
#define RAS_EVENT_MASK_GET 2

struct MemoryRasLocation {
  UINT8 Channel;
  UINT8 Dimm;
  UINT8 Rank;                           // rank within the DIMM
};

// Everything the driver keeps.  The setup copy, CpuType and the memory map
// copy are taken once at load; the rest changes only inside one SMI on one
// processor.
struct MemoryRasState {
  MemoryRasPrivate *Private;
  MemoryMapHob *MemoryMap;              // the same pointer as Interface->MemoryMap
  CsrAccessProtocol *CsrAccess;
  PlatformSetupData Setup;              // the whole record as read at start
  UINT8 CpuType;
  UINT8 OpportunisticSelfRefresh;
  BOOLEAN MpstArmed;
  // The legacy-region save area: one for the whole driver.
  UINT32 SavedPam0;
  UINT32 SavedPam1;
  BOOLEAN LegacyRegionOpen;
  MemoryRasLocation LastErrorLocation[MEMORY_MAP_MAX_NODES];
  UINT32 PendingNodeMask;
};
extern MemoryRasState gMemoryRas;

EFI_STATUS EFIAPI MemoryRasEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Start-up steps (MemoryRasEntry.cpp).
EFI_STATUS CopyMemoryMapHob(const VOID *Hob, MemoryMapHob *Copy);
VOID FillMemoryRasProtocol(MemoryRasProtocol *Interface);

// Register access (RegisterAccess.cpp).
UINT64 EFIAPI GetCsrAddress(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId);
UINT32 EFIAPI ReadCsr(UINT8 SocketOrNode, UINT8 BoxInstance, UINT32 CsrId);
VOID EFIAPI WriteCsr(UINT8 SocketOrNode, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value);
UINT32 EFIAPI ReadPciConfig(UINT8 Socket, UINT32 PciAddress);
VOID EFIAPI WritePciConfig(UINT8 Socket, UINT32 PciAddress, UINT32 Value);

// Node presence and the legacy region (NodeServices.cpp).
EFI_STATUS EFIAPI IsNodePresent(UINT8 Node, UINT8 *Present);
EFI_STATUS EFIAPI GetNodePresence(UINT8 Node, UINT8 *Present);
EFI_STATUS EFIAPI ReservedNodeHook(UINT8 Node);
EFI_STATUS EFIAPI OpenLegacyRegion(UINT8 Socket);
EFI_STATUS EFIAPI RestoreLegacyRegion(UINT8 Socket);

// The memory power-state service (MpstArming.cpp).
BOOLEAN ArmMpstService(VOID);
EFI_STATUS MpstInit(VOID);

// Correctable-error counters (CorrectedErrors.cpp).
EFI_STATUS EFIAPI ScanCorrectedErrors(UINT32 *NodeMask);
UINT32 EFIAPI GetPendingNodeMask(UINT32 *NodeMask);
UINT8 EFIAPI GetLastErrorLocation(UINT8 Node, UINT8 *Channel, UINT8 *Dimm, UINT8 *Rank);
EFI_STATUS EFIAPI ClearRankOverflow(UINT8 Node, UINT32 EventType, UINT8 *Handled);
BOOLEAN CheckRankOverflow(UINT8 Node, UINT8 Channel, UINT8 Rank);
VOID ResetRankErrorCounter(UINT8 Node, UINT8 Channel, UINT8 Rank);
VOID RecordErrorLocation(UINT8 Node, UINT8 Channel, UINT8 Rank);
EFI_STATUS UpdateRasEventMask(UINT8 Node, UINT32 Operation, UINT32 *Value);

// Services of mechanisms not present in this build (NotYetBuilt.cpp).
EFI_STATUS EFIAPI RestorePatrolScrub(UINT8 Node);
EFI_STATUS EFIAPI SaveAndStopPatrolScrub(UINT8 Node);
EFI_STATUS EFIAPI SystemAddressToDimm(UINT64 Address, UINT8 *Socket, UINT8 *Mc, UINT8 *Channel, UINT8 *Dimm,
                                      UINT8 *Rank, UINT32 *Row, UINT32 *Column, UINT8 *Bank, UINT8 *BankGroup,
                                      UINT8 *Extra);
EFI_STATUS EFIAPI DimmToSystemAddress(UINT8 Socket, UINT8 Mc, UINT8 Channel, UINT8 Dimm, UINT8 Rank, UINT32 Row,
                                      UINT32 Column, UINT8 Bank, UINT8 BankGroup, UINT8 Extra, UINT64 *Address);
EFI_STATUS EFIAPI InitRankStates(VOID);
EFI_STATUS EFIAPI SparingEvent(UINT8 Node, UINT32 EventType, UINT8 *Handled);
EFI_STATUS EFIAPI InitDeviceTagEligibility(VOID);
EFI_STATUS EFIAPI DeviceTagEvent(UINT8 Node, UINT32 EventType, UINT8 *Handled);
EFI_STATUS RegisterS3EntryHandler(VOID);
EFI_STATUS RegisterPatrolScrubHandler(VOID);
