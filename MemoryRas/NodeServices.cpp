// Node presence from the memory map copy, and the legacy-region pair that
// opens the 0C0000h-0FFFFFh segments of a socket to DRAM reads and writes
// and puts them back.
#include "MemoryRasSmm.h"

#include <Library/MemoryTopologyLib.h>

EFI_STATUS EFIAPI GetNodePresence(UINT8 Node, UINT8 *Present)
{
  // The node indexes the map's node table.
  const MemoryMapNode *Record = MemoryMapGetNode(gMemoryRas.MemoryMap, Node);
  if (Record == NULL || Present == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Present = Record->Enabled;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IsNodePresent(UINT8 Node, UINT8 *Present)
{
  return GetNodePresence(Node, Present);
}

EFI_STATUS EFIAPI ReservedNodeHook(UINT8 Node)
{
  return EFI_SUCCESS;
}

// One save area serves the whole driver: a second open (of any socket)
// before the restore would overwrite the values that must come back, so
// it changes nothing.
EFI_STATUS EFIAPI OpenLegacyRegion(UINT8 Socket)
{
  if (Socket >= MEMORY_MAP_MAX_SOCKETS) {
    return EFI_INVALID_PARAMETER;
  }
  if (gMemoryRas.LegacyRegionOpen) {
    return EFI_SUCCESS;
  }
  gMemoryRas.SavedPam0 = ReadCsr(Socket, 0, CSR_LEGACY_REGION_PAM0);
  gMemoryRas.SavedPam1 = ReadCsr(Socket, 0, CSR_LEGACY_REGION_PAM1);
  WriteCsr(Socket, 0, CSR_LEGACY_REGION_PAM0, LEGACY_REGION_PAM0_ALL_DRAM);
  WriteCsr(Socket, 0, CSR_LEGACY_REGION_PAM1, LEGACY_REGION_PAM1_ALL_DRAM);
  gMemoryRas.LegacyRegionOpen = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RestoreLegacyRegion(UINT8 Socket)
{
  if (Socket >= MEMORY_MAP_MAX_SOCKETS) {
    return EFI_INVALID_PARAMETER;
  }
  if (gMemoryRas.LegacyRegionOpen) {
    WriteCsr(Socket, 0, CSR_LEGACY_REGION_PAM0, gMemoryRas.SavedPam0);
    WriteCsr(Socket, 0, CSR_LEGACY_REGION_PAM1, gMemoryRas.SavedPam1);
    gMemoryRas.LegacyRegionOpen = FALSE;
  }
  return EFI_SUCCESS;
}
