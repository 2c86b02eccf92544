// Enumeration and allocation, run once in the first Start: the host-bridge
// phases around each root bridge, the bus-number exchange, a scan that
// creates a record for every function below each root bridge, and the
// resource phases.  Resource sizing is not part of this step yet: the host
// bridge is handed an empty resource list and the functions keep the
// decoding they were found with.
#include "PciBus.h"

#include <Acpi/AddressSpaceDescriptor.h>

namespace {

constexpr UINT8 PCI_VENDOR_ID = 0x00;
constexpr UINT8 PCI_COMMAND = 0x04;
constexpr UINT8 PCI_CLASS_REVISION = 0x08;
constexpr UINT8 PCI_HEADER_TYPE = 0x0E;
constexpr UINT8 PCI_PRIMARY_BUS = 0x18;
constexpr UINT8 PCI_SUBORDINATE_BUS = 0x1A;
constexpr UINT8 PCI_INTERRUPT_PIN = 0x3D;
constexpr UINT8 HEADER_MULTI_FUNCTION = 0x80;
constexpr UINT8 HEADER_LAYOUT_MASK = 0x03;

constexpr UINT8 QWORD_DESCRIPTOR = 0x8A;
constexpr UINT8 END_TAG = 0x79;
constexpr UINT8 RESOURCE_BUS = 2;

UINT64 ConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register)
{
  return EFI_PCI_ADDRESS(Bus, Device, Function, Register);
}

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

EFI_STATUS AppendChild(PciBridgeRecord *Bridge, PciDeviceRecord *Child)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  if (EFI_ERROR(VectorReserve(&Children))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Children.Items[Children.Count++] = Child;
  StoreVector(&Bridge->Children, Children);
  return EFI_SUCCESS;
}

VOID FreeRecord(PciDeviceRecord *Record)
{
  if (HasBridgeForm(Record)) {
    PciBridgeRecord *Bridge = AsBridge(Record);
    PointerVector Children = LoadVector(&Bridge->Children);
    for (UINTN I = 0; I < Children.Count; I++) {
      FreeRecord(static_cast<PciDeviceRecord *>(Children.Items[I]));
    }
    VectorClear(&Children, FALSE);
    StoreVector(&Bridge->Children, Children);
  }
  PointerVector Functions = LoadVector(&Record->Functions);
  VectorClear(&Functions, FALSE);
  if (Record->DevicePath != nullptr) {
    LibBootServices->FreePool(Record->DevicePath);
  }
  LibBootServices->FreePool(Record);
}

// A root bridge whose scan failed keeps no records: a later Start scans it
// again from nothing instead of adding a second record for each function.
VOID DiscardChildren(PciBridgeRecord *Root)
{
  PointerVector Children = LoadVector(&Root->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    FreeRecord(static_cast<PciDeviceRecord *>(Children.Items[I]));
  }
  VectorClear(&Children, FALSE);
  StoreVector(&Root->Children, Children);
}

EFI_STATUS InitDeviceRecord(PciDeviceRecord *Record, PciDeviceRecord *Parent, UINT32 Ids, UINT32 ClassRev,
                            PciDeviceRecord *Function0)
{
  Record->Parent = Parent;
  Record->VendorId = static_cast<UINT16>(Ids);
  Record->DeviceId = static_cast<UINT16>(Ids >> 16);
  Record->RevisionId = static_cast<UINT8>(ClassRev);
  Record->ProgIf = static_cast<UINT8>(ClassRev >> 8);
  Record->SubClass = static_cast<UINT8>(ClassRev >> 16);
  Record->BaseClass = static_cast<UINT8>(ClassRev >> 24);
  Record->Host = Parent->Host;
  Record->RootBridgeIo = Parent->RootBridgeIo;
  Record->Function0 = Function0;

  UINT8 Pin = 0;
  PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint8, Record->Address | PCI_INTERRUPT_PIN, FALSE, &Pin);
  Record->InterruptPin = Pin & 0x0F;

  if (Function0 != nullptr) {
    PointerVector Functions = LoadVector(&Function0->Functions);
    if (Function0 == Record) {
      Functions.Capacity = 8;
    } else {
      if (EFI_ERROR(VectorReserve(&Functions))) {
        return EFI_OUT_OF_RESOURCES;
      }
      Functions.Items[Functions.Count++] = Record;
    }
    StoreVector(&Function0->Functions, Functions);
  }

  UINT16 Command = 0;
  EFI_STATUS Status =
      PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint16, Record->Address | PCI_COMMAND, FALSE, &Command);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->InitialCommand = Command;

  PCI_DEVICE_PATH Node = {};
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_PCI_DP;
  Node.Header.Length[0] = sizeof(PCI_DEVICE_PATH);
  Node.Function = RecordFunction(Record);
  Node.Device = RecordDevice(Record);
  Record->DevicePath = DevPathAppendNode(Parent->DevicePath, &Node.Header);
  return Record->DevicePath != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Secondary, subordinate and primary bus of a bridge from its BusRange.
EFI_STATUS ProgramBusNumbers(PciBridgeRecord *Bridge, UINT8 Subordinate)
{
  PciDeviceRecord *Record = &Bridge->Device;
  UINT8 Primary = static_cast<UINT8>(Record->Address >> 24);
  UINT32 Buses = Primary | (static_cast<UINT32>(Bridge->BusRange.Base & 0xFF) << 8) |
                 (static_cast<UINT32>(Subordinate) << 16);
  UINT32 Dword = 0;
  EFI_STATUS Status =
      PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint32, Record->Address | PCI_PRIMARY_BUS, FALSE, &Dword);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Dword = (Dword & 0xFF000000) | Buses;
  return PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint32, Record->Address | PCI_PRIMARY_BUS, TRUE, &Dword);
}

// One bus below Bridge: a record per function, bridges numbered and
// scanned depth first.
EFI_STATUS ScanBus(PciBridgeRecord *Bridge)
{
  ReportProgressCode(PCI_PROGRESS_BUS_SCAN);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Bridge->Device.RootBridgeIo;
  UINT8 Bus = static_cast<UINT8>(Bridge->BusRange.Base);
  EFI_STATUS Found = EFI_NOT_FOUND;

  for (UINT8 Device = 0; Device < 32; Device++) {
    // Functions the chipset hides from enumeration.
    if ((Bus == 0 && (Device == 6 || Device == 7 || Device == 16)) || (Bus == 1 && Device == 10)) {
      continue;
    }
    BOOLEAN MultiFunction = FALSE;
    PciDeviceRecord *Function0 = nullptr;
    for (UINT8 Function = 0; Function < 8; Function++) {
      if (Function > 0 && !MultiFunction) {
        break;
      }
      UINT64 Address = ConfigAddress(Bus, Device, Function, 0);
      UINT32 Ids = 0;
      EFI_STATUS Status = PciConfigAccess(Io, EfiPciWidthUint32, Address | PCI_VENDOR_ID, FALSE, &Ids);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Ids == 0xFFFFFFFF || Ids == 0) {
        continue;
      }
      Found = EFI_SUCCESS;
      UINT8 Header = 0;
      UINT32 ClassRev = 0;
      Status = PciConfigAccess(Io, EfiPciWidthUint8, Address | PCI_HEADER_TYPE, FALSE, &Header);
      if (!EFI_ERROR(Status)) {
        Status = PciConfigAccess(Io, EfiPciWidthUint32, Address | PCI_CLASS_REVISION, FALSE, &ClassRev);
      }
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Function == 0) {
        MultiFunction = (Header & HEADER_MULTI_FUNCTION) != 0;
      }
      UINT8 Layout = Header & HEADER_LAYOUT_MASK;
      if (Layout > 2) {
        return EFI_UNSUPPORTED;
      }

      PciDeviceRecord *Record = NewDeviceRecord(Layout != 0, &Address);
      if (Record == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Record->RootValue = Bridge->Device.RootValue;
      if (Layout == 2) {
        Record->Kind = PCI_KIND_CARDBUS_BRIDGE;
      }
      if (Function == 0 && MultiFunction) {
        Function0 = Record;
      }
      Status = InitDeviceRecord(Record, &Bridge->Device, Ids, ClassRev, MultiFunction ? Function0 : nullptr);
      if (EFI_ERROR(Status)) {
        FreeRecord(Record);
        return Status;
      }
      if (Layout == 0 && (ClassRev >> 8) == 0x060000) {
        Record->Kind = PCI_KIND_HOST_FUNCTION;
      }

      if (Layout == 1) {
        PciBridgeRecord *Child = AsBridge(Record);
        Child->BusRange.Type = PCI_BAR_BUS;
        Child->BusRange.Offset = 0x19;
        gPciBus.BusCursor++;
        Child->BusRange.Base = gPciBus.BusCursor;
        if (gPciBus.BusCursor > gPciBus.MaxBus) {
          gPciBus.MaxBus = gPciBus.BusCursor;
        }
        Status = ProgramBusNumbers(Child, static_cast<UINT8>(gPciBus.BusLimit));
        if (!EFI_ERROR(Status) && Record->BaseClass == 0x06) {
          Status = ScanBus(Child);
          if (Status == EFI_NOT_FOUND) {
            Status = EFI_SUCCESS;
          }
        }
        if (EFI_ERROR(Status)) {
          FreeRecord(Record);
          return Status;
        }
        Child->BusRange.Length = gPciBus.BusCursor - Child->BusRange.Base + 1;
        UINT8 Subordinate = gPciBus.BusCursor;
        PciConfigAccess(Io, EfiPciWidthUint8, Record->Address | PCI_SUBORDINATE_BUS, TRUE, &Subordinate);
      }
      Record->Enumerated = 1;
      Status = AppendChild(Bridge, Record);
      if (EFI_ERROR(Status)) {
        FreeRecord(Record);
        return Status;
      }
    }
  }
  return Found;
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
  // descriptor inside buses 0-FFh.
  const UINT8 *Cursor = static_cast<const UINT8 *>(Buffer);
  for (;;) {
    if (Cursor[0] == END_TAG) {
      break;
    }
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    PciCopy(&D, Cursor, sizeof(D));
    if (D.Desc != QWORD_DESCRIPTOR || D.Len != sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3 || D.ResType != RESOURCE_BUS ||
        D.AddrRangeMin + D.AddrLen > 0x100) {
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

  Status = ScanBus(Root);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    LibBootServices->FreePool(Buffer);
    return Status;
  }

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

EFI_STATUS PciConfigAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, BOOLEAN Write, VOID *Buffer)
{
  EFI_STATUS Status = Write ? RootBridgeIo->Pci.Write(RootBridgeIo, Width, Address, 1, Buffer)
                            : RootBridgeIo->Pci.Read(RootBridgeIo, Width, Address, 1, Buffer);
  // A root bridge that refuses the width takes two accesses of half of it.
  if (Status != EFI_INVALID_PARAMETER || Width == EfiPciWidthUint8 || Width > EfiPciWidthUint64 ||
      (Width == EfiPciWidthUint64 && Buffer == nullptr)) {
    return Status;
  }
  auto Half = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width - 1);
  UINTN HalfBytes = static_cast<UINTN>(1) << Half;
  Status = PciConfigAccess(RootBridgeIo, Half, Address, Write, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Next;
  if ((Address >> 32) != 0) {
    Next = Address + (static_cast<UINT64>(HalfBytes) << 32);
  } else {
    // The register byte advances alone, without a carry into the function.
    Next = (Address & ~0xFFULL) | ((Address + HalfBytes) & 0xFF);
  }
  return PciConfigAccess(RootBridgeIo, Half, Next, Write, static_cast<UINT8 *>(Buffer) + HalfBytes);
}

PciDeviceRecord *NewDeviceRecord(BOOLEAN IsBridge, const UINT64 *Address)
{
  PciDeviceRecord *Record =
      static_cast<PciDeviceRecord *>(AllocateZeroBsPool(IsBridge ? PCI_BRIDGE_RECORD_SIZE : PCI_DEVICE_RECORD_SIZE));
  if (Record == nullptr) {
    return nullptr;
  }
  Record->OverrideSelf = Record;
  Record->LoadFile2Self = Record;
  Record->RecordVersion[0] = 0xA5;
  Record->RecordVersion[1] = 0x01;
  Record->RecordVersion[2] = 0x05;
  PciCopy(Record->Signature, PCI_RECORD_SIGNATURE, sizeof(Record->Signature));
  Record->InitRoutines = gPciBus.InitRoutinesIf;
  Record->PortingHooks = gPciBus.PortingHooksIf;
  if (gPciBus.Settings != nullptr) {
    PciCopy(&Record->Settings, &gPciBus.Settings->Record, sizeof(Record->Settings));
  }
  for (UINTN I = 0; I < 6; I++) {
    Record->Bar[I].Owner = Record;
  }
  Record->RomBar.Owner = Record;
  Record->Address = Address != nullptr ? (*Address & ~0xFFULL) : 0;
  if (IsBridge) {
    PciBridgeRecord *Bridge = AsBridge(Record);
    Record->Kind = PCI_KIND_P2P_BRIDGE;
    Bridge->BusRange.Owner = Record;
    for (UINTN I = 0; I < 6; I++) {
      Bridge->Window[I].Owner = Record;
    }
    for (UINTN I = 0; I < 7; I++) {
      Bridge->Pad[I].Filler.Owner = Record;
    }
  } else {
    Record->Kind = PCI_KIND_DEVICE;
  }
  return Record;
}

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
