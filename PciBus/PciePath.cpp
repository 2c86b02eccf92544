// PCI Express path settings and their S3 save.  The path list is real: the
// enumeration drains it entry by entry, so a record must come off it when it
// is handled.  The register programming along the path and the boot-script
// records come with the link set-up; until then those routines succeed and
// leave the devices as the scan found them.
#include "PciePath.h"

EFI_STATUS RemoveFromPathList(PciDeviceRecord *Record, BOOLEAN WithFunctions)
{
  if (!RemoveFromVector(&gPciBus.PciePathList, Record)) {
    return EFI_NOT_FOUND;
  }

  if (WithFunctions && Record->Function0 != nullptr) {
    PointerVector Functions = LoadVector(&Record->Functions);
    for (UINTN I = 0; I < Functions.Count; I++) {
      auto *Other = static_cast<PciDeviceRecord *>(Functions.Items[I]);
      if (Other != Record) {
        RemoveFromPathList(Other, FALSE);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetMaxPayload(PciDeviceRecord *Bridge, UINT16 Mps, UINT8 Mrrs)
{
  (VOID)Bridge;
  (VOID)Mps;
  (VOID)Mrrs;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyPathSettings(PciDeviceRecord *Record, UINT16 Mps, UINT16 L0sLatency, UINT16 L1Latency)
{
  (VOID)Mps;
  (VOID)L0sLatency;
  (VOID)L1Latency;
  // The entry and its functions are handled: they leave the list.
  RemoveFromPathList(Record, TRUE);
  return EFI_SUCCESS;
}

UINT64 AspmLatencyTable(UINT64 Value, BOOLEAN IsL0s, BOOLEAN ToNs)
{
  (VOID)Value;
  (VOID)IsL0s;
  (VOID)ToNs;
  return 0;
}

UINT64 PathLatency(PciDeviceRecord *Record, BOOLEAN IsL0s)
{
  (VOID)Record;
  (VOID)IsL0s;
  return 0;
}

VOID SaveS3BootScript(PciBridgeRecord *Bridge, EFI_S3_SAVE_STATE_PROTOCOL *S3SaveState, BOOLEAN SaveRegs)
{
  (VOID)Bridge;
  (VOID)S3SaveState;
  (VOID)SaveRegs;
}
