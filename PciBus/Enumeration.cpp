// Enumeration and allocation, run once in the first Start: the host-bridge
// phases around each root bridge, the bus-number exchange, a scan that
// creates a record for every function below each root bridge, and the
// resource phases.  Resource aggregation is not part of this step yet: the
// host bridge is handed an empty resource list.
#include "PciBus.h"

#include <Acpi/AddressSpaceDescriptor.h>

namespace {

constexpr UINT8 QWORD_DESCRIPTOR = 0x8A;
constexpr UINT8 END_TAG = 0x79;
constexpr UINT8 RESOURCE_BUS = 2;

EFI_STATUS NotifyAllocationPhase(PciHostRecord *Host, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase)
{
  EFI_STATUS Status = EFI_SUCCESS;
  if (Host->Platform != nullptr) {
    Host->Platform->PlatformNotify(Host->Platform, Host->HostHandle, Phase, ChipsetEntry);
  }
  Status = Host->ResAlloc->NotifyPhase(Host->ResAlloc, Phase);
  if (Host->Platform != nullptr) {
    Status = Host->Platform->PlatformNotify(Host->Platform, Host->HostHandle, Phase, ChipsetExit);
  }
  return Status;
}

// A root bridge whose scan failed keeps no records: a later Start scans it
// again from nothing instead of adding a second record for each function.
VOID DiscardChildren(PciBridgeRecord *Root)
{
  PointerVector Children = LoadVector(&Root->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    DiscardRecord(static_cast<PciDeviceRecord *>(Children.Items[I]));
  }
  VectorClear(&Children, FALSE);
  StoreVector(&Root->Children, Children);
}

// Bus numbers of one root bridge: the host's range, the scan, the range used.
EFI_STATUS EnumerateRootBuses(PciHostRecord *Host, PciBridgeRecord *Root)
{
  PciDeviceRecord *R = &Root->Device;
  Host->ResAlloc->GetAllocAttributes(Host->ResAlloc, R->Handle, &gPciBus.HostAttributes);
  NotifyAllocationPhase(Host, EfiPciHostBridgeBeginEnumeration);
  NotifyAllocationPhase(Host, EfiPciHostBridgeBeginBusAllocation);

  VOID *Buffer = nullptr;
  EFI_STATUS Status = Host->ResAlloc->StartBusEnumeration(Host->ResAlloc, R->Handle, &Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  // Every descriptor up to the end tag must be a bus-number QWORD
  // descriptor inside buses 0-FFh.  The host bridge's list is walked for at
  // most 256 descriptors, and the range is checked without a sum that could
  // wrap.
  const UINT8 *Cursor = static_cast<const UINT8 *>(Buffer);
  for (UINTN Walked = 0;; Walked++) {
    if (Cursor[0] == END_TAG) {
      break;
    }
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    PciCopy(&D, Cursor, sizeof(D));
    if (Walked >= 256 || D.Desc != QWORD_DESCRIPTOR || D.Len != sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3 ||
        D.ResType != RESOURCE_BUS || D.AddrRangeMin > 0xFF || D.AddrLen > 0x100 - D.AddrRangeMin) {
      LibBootServices->FreePool(Buffer);
      return EFI_DEVICE_ERROR;
    }
    Cursor += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR);
  }
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR First;
  PciCopy(&First, Buffer, sizeof(First));
  if (First.Desc != QWORD_DESCRIPTOR || First.AddrLen == 0) {
    // No buses for this root bridge: nothing below it can be reached.
    LibBootServices->FreePool(Buffer);
    NotifyAllocationPhase(Host, EfiPciHostBridgeEndBusAllocation);
    return EFI_NOT_FOUND;
  }

  UINT8 FirstBus = static_cast<UINT8>(First.AddrRangeMin);
  gPciBus.BusCursor = FirstBus;
  R->Address = static_cast<UINT64>(FirstBus) << 24;
  if (R->BoardRecord != nullptr) {
    R->Address |= (static_cast<UINT64>(R->BoardRecord->Device) << 16) | (static_cast<UINT64>(R->BoardRecord->Function) << 8);
  }
  Root->BusRange.Type = PCI_BAR_BUS;
  Root->BusRange.Base = FirstBus;
  Root->BusRange.Length = First.AddrLen;
  gPciBus.BusLimit = First.AddrLen + FirstBus - 1;
  // The attribute fields sit at unaligned offsets: read into locals.
  UINT64 Supported = 0;
  UINT64 Current = 0;
  R->RootBridgeIo->GetAttributes(R->RootBridgeIo, &Supported, &Current);
  R->SupportedAttributes = Supported;
  R->Attributes = Current;
  gPciBus.MaxBus = FirstBus;

  Status = EnumerateBus(Root);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    LibBootServices->FreePool(Buffer);
    return Status;
  }
  BuildRoutingEntries(R);

  UINT64 Count = static_cast<UINT64>(gPciBus.MaxBus) - FirstBus + 1;
  Root->BusRange.Base = gPciBus.MaxBus;
  Root->BusRange.Length = Count;
  First.AddrLen = Count;
  First.AddrRangeMax = First.AddrRangeMin + Count - 1;
  PciCopy(Buffer, &First, sizeof(First));
  Host->ResAlloc->SetBusNumbers(Host->ResAlloc, R->Handle, Buffer);
  LibBootServices->FreePool(Buffer);
  NotifyAllocationPhase(Host, EfiPciHostBridgeEndBusAllocation);
  ReportProgressCode(PCI_PROGRESS_BEFORE_AGGREGATE);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EnumerateAndAllocate(EFI_HANDLE Controller)
{
  EFI_STATUS Status = EFI_SUCCESS;
  if (gPciBus.HostRecords == nullptr) {
    Status = InitHostBridges(Controller);
    if (gPciBus.HostRecords == nullptr) {
      return Status;
    }
  }
  if (gPciBus.HostRecords[0].Allocated) {
    return EFI_SUCCESS;
  }
  gPciBus.BusCursor = 0;
  gPciBus.MaxBus = 0;
  if (gPciBus.HostCount == 0) {
    return Status;
  }

  for (UINTN H = 0; H < gPciBus.HostCount; H++) {
    PciHostRecord *Host = &gPciBus.HostRecords[H];
    PointerVector Roots = LoadVector(&Host->Roots);
    for (UINTN J = 0; J < Roots.Count; J++) {
      PciBridgeRecord *Root = AsBridge(static_cast<PciDeviceRecord *>(Roots.Items[J]));
      if (Root->Device.Enumerated) {
        continue;
      }
      gPciBus.RetryPass = 0;
      Status = EnumerateRootBuses(Host, Root);
      if (Status == EFI_NOT_FOUND) {
        continue;
      }
      if (EFI_ERROR(Status)) {
        DiscardChildren(Root);
        return Status;
      }
      // Its records are complete: a Start after a later failure does not
      // scan this root bridge again.
      Root->Device.Enumerated = 1;
      Root->Device.Probed = 1;
      NotifyAllocationPhase(Host, EfiPciHostBridgeBeginResourceAllocation);
      UINT8 *EndOnly = static_cast<UINT8 *>(AllocateZeroBsPool(2));
      if (EndOnly == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      EndOnly[0] = END_TAG;
      Host->ResAlloc->SubmitResources(Host->ResAlloc, Root->Device.Handle, EndOnly);
      LibBootServices->FreePool(EndOnly);
    }

    NotifyAllocationPhase(Host, EfiPciHostBridgeAllocateResources);
    ReportProgressCode(PCI_PROGRESS_ALLOCATED);
    NotifyAllocationPhase(Host, EfiPciHostBridgeSetResources);

    for (UINTN J = 0; J < Roots.Count; J++) {
      PciDeviceRecord *Root = static_cast<PciDeviceRecord *>(Roots.Items[J]);
      VOID *Resources = nullptr;
      Status = Root->RootBridgeIo->Configuration(Root->RootBridgeIo, &Resources);
      if (Status == EFI_NOT_AVAILABLE_YET) {
        continue;
      }
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Root->Installed = 1;
    }
    Status = NotifyAllocationPhase(Host, EfiPciHostBridgeEndResourceAllocation);
    Host->Allocated = 1;
  }
  return Status;
}
