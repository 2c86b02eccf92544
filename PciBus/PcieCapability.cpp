// PCI Express capability set-up called by the scan and the probe.  The
// record itself is filled by the capability walk; the link, SR-IOV and ARI
// handling that reads more of the capability comes later, and until then
// these routines leave the device as the probe found it.
#include "PcieCap.h"

EFI_STATUS InitPcieCap(PciDeviceRecord *Record, UINT8 *BusCursor, UINT8 SriovSupport)
{
  (VOID)Record;
  (VOID)BusCursor;
  (VOID)SriovSupport;
  return EFI_SUCCESS;
}

BOOLEAN PcieGen2Usable(const PciDeviceRecord *Record)
{
  (VOID)Record;
  return FALSE;
}

EFI_STATUS WaitDeviceReady(PciBridgeRecord *Bridge, UINT64 Address, UINT32 *Ids)
{
  (VOID)Bridge;
  (VOID)Address;
  (VOID)Ids;
  return EFI_SUCCESS;
}

EFI_STATUS EnableAriForwarding(PciDeviceRecord *Record, BOOLEAN *MultiFunction, BOOLEAN *Ari)
{
  (VOID)Record;
  (VOID)MultiFunction;
  (VOID)Ari;
  return EFI_SUCCESS;
}

EFI_STATUS InitPciePort(PciBridgeRecord *Port)
{
  (VOID)Port;
  return EFI_SUCCESS;
}

VOID FreePcieCap(PcieCapRecord *Cap)
{
  if (Cap == nullptr) {
    return;
  }
  if (Cap->Gen2 != nullptr) {
    LibBootServices->FreePool(Cap->Gen2);
  }
  LibBootServices->FreePool(Cap);
}
