// Start-up of the memory RAS SMM driver: the private record and the
// interface in SMRAM, the setup bytes, the register-access protocol, the
// SMRAM copy of the memory map, the installation of MemoryRasProtocol, the
// memory power-state service and the driver's other SMM work.
#include "MemoryRasSmm.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryTopologyLib.h>
#include <Library/SmmMemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>
#include <Protocol/PlatformData.h>

MemoryRasState gMemoryRas;

namespace {

VOID ReadSetupRecord(VOID)
{
  if (gRT == NULL) {
    return;
  }
  EFI_GUID Guid = PLATFORM_SETUP_VARIABLE_GUID;
  UINTN Size = sizeof(gMemoryRas.Setup);
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(PLATFORM_SETUP_VARIABLE_NAME), &Guid, NULL, &Size, &gMemoryRas.Setup);
  // A failed read counts as all options zero, whatever the store may have
  // left in the buffer.
  if (EFI_ERROR(Status)) {
    ZeroMem(&gMemoryRas.Setup, sizeof(gMemoryRas.Setup));
  }
}

VOID ReadPlatformData(MemoryRasProtocol *Interface)
{
  PlatformDataProtocol *Protocol = NULL;
  if (gBS == NULL ||
      EFI_ERROR(gBS->LocateProtocol(&gPlatformDataProtocolGuid, NULL, reinterpret_cast<VOID **>(&Protocol))) ||
      Protocol == NULL || Protocol->Data == NULL) {
    return;
  }
  // The platform data block is packed: its MMCFG base is not aligned.
  const UINT8 *Data = reinterpret_cast<const UINT8 *>(Protocol->Data);
  UINT64 MmcfgBase = ReadUnaligned64(reinterpret_cast<const UINT64 *>(Data + OFFSET_OF(PlatformData, MmcfgBase)));
  Interface->MmcfgBaseLow = (UINT32)MmcfgBase;
  gMemoryRas.CpuType = Protocol->Data->CpuType;
}

}  // namespace

// Copies the memory map HOB's data into the SMRAM buffer.  The HOB comes
// from earlier boot phases: its data must hold the whole record, or the
// copy would read past the HOB.  A short HOB is refused and the copy stays
// zero (no node enabled).
EFI_STATUS CopyMemoryMapHob(const VOID *Hob, MemoryMapHob *Copy)
{
  if (Hob == NULL || Copy == NULL) {
    return EFI_NOT_FOUND;
  }
  const EFI_HOB_GENERIC_HEADER *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
  if (Header->HobLength < MEMORY_MAP_HOB_DATA_OFFSET ||
      (UINTN)(Header->HobLength - MEMORY_MAP_HOB_DATA_OFFSET) < sizeof(MemoryMapHob)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  CopyMem(Copy, static_cast<const UINT8 *>(Hob) + MEMORY_MAP_HOB_DATA_OFFSET, sizeof(MemoryMapHob));
  return EFI_SUCCESS;
}

VOID FillMemoryRasProtocol(MemoryRasProtocol *Interface)
{
  Interface->GetCsrAddress = GetCsrAddress;
  Interface->ReadCsr = ReadCsr;
  Interface->WriteCsr = WriteCsr;
  Interface->ReadPciConfig = ReadPciConfig;
  Interface->WritePciConfig = WritePciConfig;
  Interface->IsNodePresent = IsNodePresent;
  Interface->ReservedNodeHook = ReservedNodeHook;
  Interface->RestorePatrolScrub = RestorePatrolScrub;
  Interface->SaveAndStopPatrolScrub = SaveAndStopPatrolScrub;
  Interface->GetNodePresence = GetNodePresence;
  Interface->SystemAddressToDimm = SystemAddressToDimm;
  Interface->DimmToSystemAddress = DimmToSystemAddress;
  Interface->InitRankStates = InitRankStates;
  Interface->SparingEvent = SparingEvent;
  Interface->InitDeviceTagEligibility = InitDeviceTagEligibility;
  Interface->DeviceTagEvent = DeviceTagEvent;
  Interface->ClearRankOverflow = ClearRankOverflow;
  Interface->ScanCorrectedErrors = ScanCorrectedErrors;
  Interface->GetPendingNodeMask = GetPendingNodeMask;
  Interface->GetLastErrorLocation = GetLastErrorLocation;
  Interface->OpenLegacyRegion = OpenLegacyRegion;
  Interface->RestoreLegacyRegion = RestoreLegacyRegion;
}

EFI_STATUS EFIAPI MemoryRasEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  ZeroMem(&gMemoryRas, sizeof(gMemoryRas));
  MemoryTopologySetMap(NULL);

  MemoryRasPrivate *Private = static_cast<MemoryRasPrivate *>(AllocateRuntimeZeroPool(sizeof(MemoryRasPrivate)));
  MemoryRasProtocol *Interface = static_cast<MemoryRasProtocol *>(AllocateRuntimeZeroPool(sizeof(MemoryRasProtocol)));
  MemoryMapHob *Map = static_cast<MemoryMapHob *>(AllocateRuntimeZeroPool(sizeof(MemoryMapHob)));
  if (Private == NULL || Interface == NULL || Map == NULL) {
    // Nothing was published: give back what was taken.
    VOID *Taken[] = {Private, Interface, Map};
    for (VOID *Buffer : Taken) {
      if (Buffer != NULL) {
        FreePool(Buffer);
      }
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Private->Interface = Interface;
  Interface->MemoryMap = Map;
  gMemoryRas.Private = Private;
  gMemoryRas.MemoryMap = Map;

  ReadSetupRecord();

  Private->Signature = MEMORY_RAS_SIGNATURE_FILLING;
  FillMemoryRasProtocol(Interface);
  Private->Signature = MEMORY_RAS_SIGNATURE;

  ReadPlatformData(Interface);
  CsrAccessProtocol *CsrAccess = NULL;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gCsrAccessProtocolGuid, NULL, reinterpret_cast<VOID **>(&CsrAccess)))) {
    gMemoryRas.CsrAccess = CsrAccess;
  }

  // From here on every topology read uses the SMRAM copy, never the HOB.
  CopyMemoryMapHob(GetFirstGuidHob(&gMemoryMapHobGuid), Map);
  MemoryTopologySetMap(Map);

  EFI_STATUS Status =
      gSmst->SmmInstallProtocolInterface(&Private->Handle, &gMemoryRasProtocolGuid, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) {
    // Nobody can reach a protocol that is not installed: report the failure
    // and arm nothing rather than leave handlers behind for it.
    MemoryTopologySetMap(NULL);
    ZeroMem(&gMemoryRas, sizeof(gMemoryRas));
    FreePool(Map);
    FreePool(Interface);
    FreePool(Private);
    return Status;
  }

  if (gMemoryRas.Setup.MemoryPowerManagement != 0) {
    gMemoryRas.MpstArmed = ArmMpstService();
    gMemoryRas.OpportunisticSelfRefresh = gMemoryRas.Setup.OpportunisticSelfRefresh;
    if (gMemoryRas.MpstArmed) {
      Status = MpstInit();
    }
  }

  RegisterS3EntryHandler();
  InitDeviceTagEligibility();
  InitRankStates();
  RegisterPatrolScrubHandler();
  return Status;
}
