// Enumeration and allocation, run once in the first Start: for every root
// bridge the host-bridge phases around the bus-number exchange and the scan,
// the PCI Express path settings, the resource submission (retried after the
// board lets a device go when the host bridge refuses it); then, per host
// bridge, the placement of the windows and the programming of every BAR
// and window below each root bridge.
#include "PciBus.h"
#include "PciePath.h"
#include <Library/DebugLib.h>

#include <Acpi/AddressSpaceDescriptor.h>

namespace {

constexpr UINT8 RESOURCE_MEMORY = ACPI_ADDRESS_SPACE_TYPE_MEM;
constexpr UINT8 RESOURCE_IO = ACPI_ADDRESS_SPACE_TYPE_IO;
constexpr UINT8 RESOURCE_BUS = ACPI_ADDRESS_SPACE_TYPE_BUS;
constexpr UINT16 DESCRIPTOR_LENGTH = sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3;
constexpr UINT64 MEMORY_GRANULE = 0x1000;
constexpr UINTN ROOT_WINDOWS = 6;  // type indexes 1-6: allocation types 2-7
// A QWORD descriptor list from the host bridge is walked for at most this
// many entries: one per window type with room to spare.
constexpr UINTN MAX_HOST_DESCRIPTORS = 256;
// Each retry pass drops at most one device, and a pass that drops none ends
// the retries; this cap ends them even if a board kept consenting to drops
// that never make the submission fit.
constexpr UINTN MAX_ALLOCATION_PASSES = 256;

EFI_GUID gBootFlowGuid = PCI_BOOT_FLOW_VARIABLE_GUID;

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

PcieCapRecord *PcieOf(const PciDeviceRecord *Record) { return static_cast<PcieCapRecord *>(Record->PcieCap); }

BOOLEAN TakesPartInPcie(const PciDeviceRecord *Record)
{
  return Record != nullptr && !Record->Settings.PcieSkipped && Record->PcieCap != nullptr;
}

// The read-request setting of a record's PCI Express settings (setup byte 13).
UINT8 MaxReadRequestSetting(const PcieCapRecord *Cap) { return Cap->Settings[4]; }

// The payload size every link of Entry's path can carry, lowering the
// subtrees of upstream ports already programmed on the way.
UINT16 PathPayload(PciDeviceRecord *Entry)
{
  UINT16 Mps = 0xFFFF;
  PciDeviceRecord *S = Entry;
  while (S != nullptr && S->Parent != nullptr) {
    if (!IsPrimaryFunction(S) && S->Function0 != nullptr) {
      S = S->Function0;
    }
    PciDeviceRecord *P = S->Parent;
    PcieCapRecord *SCap = PcieOf(S);
    PcieCapRecord *PCap = PcieOf(P);
    // The walk climbs two records a step; a record without a PCI Express
    // capability ends it rather than being read through a NULL record.
    if (SCap == nullptr || PCap == nullptr) {
      break;
    }
    UINT16 SValue = SCap->MaxPayloadValue;
    UINT16 PValue = PCap->MaxPayloadValue;
    UINT16 V = SValue < PValue ? SValue : PValue;
    UINT16 Lowered = Mps < V ? Mps : V;
    if ((PValue < SValue || V != Mps) && PciePortType(SCap) == PCIE_PORT_UPSTREAM && SCap->PathApplied) {
      UINT8 SMrrs = MaxReadRequestSetting(SCap);
      UINT8 PMrrs = MaxReadRequestSetting(PCap);
      UINT8 Mrrs = SMrrs < PMrrs ? SMrrs : PMrrs;
      SetMaxPayload(S, Lowered, Mrrs == PCI_SETUP_PATH_VALUE ? 2 : Mrrs);
    }
    Mps = Lowered;
    SCap->MaxPayloadValue = Mps;
    S = P->Parent;
    // Stop below the root port: every record and parent is tested for NULL
    // before it is looked at.
    if (S == nullptr || S->Parent == nullptr || S->Parent->PcieCap == nullptr ||
        S->Parent->Kind == PCI_KIND_ROOT_BRIDGE) {
      break;
    }
  }
  return Mps;
}

// The PCI Express paths the scan collected, handled one entry at a time.
EFI_STATUS DrainPciePathList()
{
  for (;;) {
    PointerVector Path = LoadVector(&gPciBus.PciePathList);
    if (Path.Count == 0) {
      return EFI_SUCCESS;
    }
    auto *Entry = static_cast<PciDeviceRecord *>(Path.Items[0]);
    if (!TakesPartInPcie(Entry) || !TakesPartInPcie(Entry->Parent)) {
      RemoveFromPathList(Entry, TRUE);
    } else {
      UINT16 Mps = PathPayload(Entry);
      UINT64 L0s = AspmLatencyTable(PathLatency(Entry, TRUE), TRUE, FALSE);
      UINT64 L1 = AspmLatencyTable(PathLatency(Entry, FALSE), FALSE, FALSE);
      EFI_STATUS Status = ApplyPathSettings(Entry, Mps, static_cast<UINT16>(L0s), static_cast<UINT16>(L1));
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // Every round takes its entry off the list, whatever the path routines
    // did with it, so the drain ends.
    Path = LoadVector(&gPciBus.PciePathList);
    if (Path.Count != 0 && Path.Items[0] == Entry) {
      RemoveFromPathList(Entry, FALSE);
    }
  }
}

// Bus numbers of one root bridge: the host's range, the scan, the PCI
// Express paths, the range used.  EFI_NOT_FOUND: the root has no buses.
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
    if (Cursor[0] == ACPI_END_TAG_DESCRIPTOR) {
      break;
    }
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    PciCopy(&D, Cursor, sizeof(D));
    if (Walked >= MAX_HOST_DESCRIPTORS || D.Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR || D.Len != DESCRIPTOR_LENGTH ||
        D.ResType != RESOURCE_BUS || D.AddrRangeMin > 0x100 || D.AddrLen > 0x100 - D.AddrRangeMin) {
      LibBootServices->FreePool(Buffer);
      return EFI_DEVICE_ERROR;
    }
    Cursor += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR);
  }
  // A list that is only the end tag holds two bytes: no descriptor is read
  // from it, and it gives no buses.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR First;
  PciZero(&First, sizeof(First));
  if (Cursor != static_cast<const UINT8 *>(Buffer)) {
    PciCopy(&First, Buffer, sizeof(First));
  }
  if (First.Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR || First.AddrLen == 0) {
    // No buses for this root bridge: nothing below it can be reached, and a
    // scan would wrap the bus limit below the first bus.  The root is
    // skipped whatever the later phase notifications answer.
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
  Status = DrainPciePathList();
  if (EFI_ERROR(Status)) {
    LibBootServices->FreePool(Buffer);
    return Status;
  }

  UINT64 Count = static_cast<UINT64>(gPciBus.MaxBus) - FirstBus + 1;
  R->Address = (R->Address & ~0xFF000000ULL) | (static_cast<UINT64>(FirstBus) << 24);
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

BOOLEAN IsMemoryType(UINT32 Type) { return Type >= PCI_BAR_MEM32 && Type <= PCI_BAR_PMEM64; }

// What the host bridge must find room for: memory in whole 4 KB pages.
UINT64 NeededLength(const PciBarRecord *Window)
{
  if (!IsMemoryType(Window->Type)) {
    return Window->Length;
  }
  return (Window->Length + MEMORY_GRANULE - 1) & ~(MEMORY_GRANULE - 1);
}

// The root's windows as QWORD descriptors in type order, then the end tag;
// NULL when the pool cannot hold the list.
UINT8 *BuildResourceList(PciBridgeRecord *Root)
{
  UINTN Used = 0;
  for (UINTN K = 0; K < ROOT_WINDOWS; K++) {
    Used += (Root->Window[K].Type != PCI_BAR_NONE && Root->Window[K].Length != 0) ? 1 : 0;
  }
  UINTN Size = Used * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR);
  auto *List = static_cast<UINT8 *>(AllocateZeroBsPool(Size));
  if (List == nullptr) {
    return nullptr;
  }
  UINT8 *Cursor = List;
  for (UINTN K = 0; K < ROOT_WINDOWS; K++) {
    const PciBarRecord &W = Root->Window[K];
    if (W.Type == PCI_BAR_NONE || W.Length == 0) {
      continue;
    }
    UINT32 Type = static_cast<UINT32>(K + 2);
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    PciZero(&D, sizeof(D));
    D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    D.Len = DESCRIPTOR_LENGTH;
    D.ResType = IsMemoryType(Type) ? RESOURCE_MEMORY : RESOURCE_IO;
    D.GenFlag = 0x0C;
    if (Type == PCI_BAR_IO16) {
      D.AddrSpaceGranularity = 16;
    } else if (Type == PCI_BAR_MEM64 || Type == PCI_BAR_PMEM64) {
      D.AddrSpaceGranularity = 64;
    } else {
      D.AddrSpaceGranularity = 32;
    }
    if (Type == PCI_BAR_MEM32 || Type == PCI_BAR_MEM64) {
      D.SpecificFlag = 1;
    } else if (Type == PCI_BAR_PMEM32 || Type == PCI_BAR_PMEM64) {
      D.SpecificFlag = 7;
    }
    D.AddrRangeMin = 0;
    D.AddrRangeMax = W.Alignment;
    D.AddrTranslationOffset = 0;
    D.AddrLen = NeededLength(&W);
    PciCopy(Cursor, &D, sizeof(D));
    Cursor += sizeof(D);
  }
  Cursor[0] = ACPI_END_TAG_DESCRIPTOR;
  Cursor[1] = 0;
  return List;
}

// The allocation loop of one root bridge: aggregate, submit, and after a
// refusal let the drop step of the next aggregation remove one device.
// *Refused: the host bridge refused every pass (a retry pass dropped
// nothing, or the pass cap was reached).  EFI_OUT_OF_RESOURCES: the list
// could not be allocated.
EFI_STATUS SubmitRootResources(PciHostRecord *Host, PciBridgeRecord *Root, BOOLEAN *Refused)
{
  *Refused = FALSE;
  PciDeviceRecord *R = &Root->Device;
  for (UINTN Pass = 0;; Pass++) {
    gPciBus.DroppedThisPass = 0;
    if (gPciBus.RetryPass) {
      ClearTypeLists(Root);
    }
    AggregateBridgeResources(Root);
    R->Probed = 1;
    NotifyAllocationPhase(Host, EfiPciHostBridgeBeginResourceAllocation);
    UINT8 *List = BuildResourceList(Root);
    if (List == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS Status = Host->ResAlloc->SubmitResources(Host->ResAlloc, R->Handle, List);
    if (!EFI_ERROR(Status)) {
      gPciBus.RetryPass = 0;
      LibBootServices->FreePool(List);
      return EFI_SUCCESS;
    }
    DEBUG((DEBUG_WARN, "PciBus: host bridge refused the resources of the root bridge at bus %02x (pass %u): %r\n",
           RecordBus(R), static_cast<UINT32>(Pass + 1), Status));
    UINT32 BootFlow = PCI_BOOT_FLOW_OUT_OF_RESOURCES;
    LibRuntimeServices->SetVariable(const_cast<CHAR16 *>(PCI_BOOT_FLOW_VARIABLE_NAME), &gBootFlowGuid,
                                    EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(BootFlow), &BootFlow);
    // The retries are bounded: the same submission after a pass that let
    // no device go would be refused again, for ever.
    BOOLEAN DroppedNothing = gPciBus.RetryPass && !gPciBus.DroppedThisPass;
    gPciBus.RetryPass = 1;
    VOID *Proposed = nullptr;
    if (!EFI_ERROR(Host->ResAlloc->GetProposedResources(Host->ResAlloc, R->Handle, &Proposed)) &&
        Proposed != nullptr) {
      LibBootServices->FreePool(Proposed);
    }
    LibBootServices->FreePool(List);
    if (DroppedNothing || Pass + 1 >= MAX_ALLOCATION_PASSES) {
      gPciBus.RetryPass = 0;
      *Refused = TRUE;
      DEBUG((DEBUG_ERROR, "PciBus: no device of the root bridge at bus %02x can be let go: it gets no resources\n",
             RecordBus(R)));
      return EFI_SUCCESS;
    }
  }
}

BOOLEAN UsesType(const PciDeviceRecord *Record, UINT32 Type)
{
  for (UINTN K = 0; K < 6; K++) {
    if (Record->Bar[K].Type == Type && Record->Bar[K].Length != 0) {
      return TRUE;
    }
  }
  return Record->RomBar.Type == Type && Record->RomBar.Length != 0;
}

// A window of type TypeIndex that the host bridge did not place (no
// descriptor, one too small, a refused submission, a failed allocation
// phase) keeps base 0.  Its records must never be placed from address 0,
// where they would decode over RAM: the window and every window of the
// same type below it are emptied, and every device that needs that type is
// dropped with its decoding off, so it is neither programmed nor started.
const CHAR8 *ResourceTypeName(UINT32 Type)
{
  static const CHAR8 *const Names[] = {"16-bit I/O", "32-bit I/O", "32-bit memory", "32-bit prefetchable memory",
                                       "64-bit memory", "64-bit prefetchable memory"};
  return Type >= PCI_BAR_IO16 && Type <= PCI_BAR_PMEM64 ? Names[Type - PCI_BAR_IO16] : "unknown";
}

VOID ReleaseUnplacedType(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  UINT32 Type = static_cast<UINT32>(TypeIndex + 1);
  PointerVector List = LoadVector(&Bridge->TypeList[TypeIndex]);
  VectorClear(&List, FALSE);
  PciZero(&List, sizeof(List));
  StoreVector(&Bridge->TypeList[TypeIndex], List);
  Bridge->Window[TypeIndex - 1].Length = 0;
  Bridge->Window[TypeIndex - 1].Base = 0;

  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    if (Child->Dropped) {
      continue;
    }
    if (UsesType(Child, Type)) {
      DEBUG((DEBUG_WARN, "PciBus: %02x:%02x.%x dropped: no %a window was placed for it\n", RecordBus(Child),
             RecordDevice(Child), RecordFunction(Child), ResourceTypeName(Type)));
      Child->Dropped = 1;
      DisableDecode(Child, 4);
      if (Child->Kind == PCI_KIND_P2P_BRIDGE) {
        CloseBridgeWindows(AsBridge(Child));
      }
    } else if (Child->Kind == PCI_KIND_P2P_BRIDGE || Child->Kind == PCI_KIND_CARDBUS_BRIDGE) {
      ReleaseUnplacedType(AsBridge(Child), TypeIndex);
    }
  }
}

VOID ReleaseUnplacedWindows(PciBridgeRecord *Root)
{
  for (UINTN TypeIndex = 1; TypeIndex <= ROOT_WINDOWS; TypeIndex++) {
    const PciBarRecord &W = Root->Window[TypeIndex - 1];
    if (W.Length != 0 && W.Base == 0) {
      ReleaseUnplacedType(Root, TypeIndex);
    }
  }
}

VOID ReleaseAllWindows(PciBridgeRecord *Root)
{
  for (UINTN K = 0; K < ROOT_WINDOWS; K++) {
    Root->Window[K].Base = 0;
  }
  ReleaseUnplacedWindows(Root);
}

// Gives each of the root's windows the base of the host bridge's descriptor
// that matches it: by resource type, the first window still unplaced whose
// length fits.
VOID MatchPlacedWindows(PciBridgeRecord *Root, const VOID *Resources)
{
  static const UINT32 IoCandidates[] = {PCI_BAR_IO16, PCI_BAR_IO32};
  static const UINT32 MemoryCandidates[] = {PCI_BAR_MEM32, PCI_BAR_PMEM32, PCI_BAR_MEM64, PCI_BAR_PMEM64};
  const auto *Cursor = static_cast<const UINT8 *>(Resources);
  for (UINTN Walked = 0; Walked < MAX_HOST_DESCRIPTORS && Cursor[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR; Walked++) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    PciCopy(&D, Cursor, sizeof(D));
    Cursor += sizeof(D);
    const UINT32 *Candidates = nullptr;
    UINTN CandidateCount = 0;
    if (D.ResType == RESOURCE_IO) {
      Candidates = IoCandidates;
      CandidateCount = sizeof(IoCandidates) / sizeof(IoCandidates[0]);
    } else if (D.ResType == RESOURCE_MEMORY) {
      Candidates = MemoryCandidates;
      CandidateCount = sizeof(MemoryCandidates) / sizeof(MemoryCandidates[0]);
    }
    for (UINTN C = 0; C < CandidateCount; C++) {
      PciBarRecord &W = Root->Window[Candidates[C] - 2];
      if (W.Base == 0 && W.Length != 0 && NeededLength(&W) <= D.AddrLen) {
        W.Base = D.AddrRangeMin;
        break;
      }
    }
  }
}

// Step 5 for one root bridge: the placed windows, then the programming of
// everything below it and its S3 save.
EFI_STATUS ProgramRoot(PciBridgeRecord *Root)
{
  PciDeviceRecord *R = &Root->Device;
  VOID *Resources = nullptr;
  EFI_STATUS Status = R->RootBridgeIo->Configuration(R->RootBridgeIo, &Resources);
  if (Status == EFI_NOT_AVAILABLE_YET) {
    // Nothing placed: none of its windows has an address.
    ReleaseAllWindows(Root);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Resources != nullptr) {
    MatchPlacedWindows(Root, Resources);
  }
  ReleaseUnplacedWindows(Root);
  Status = ProgramAllResources(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SaveS3BootScript(Root, gPciBus.S3SaveState, gPciBus.Flags != nullptr ? gPciBus.Flags->S3SaveRegs : FALSE);
  R->Installed = 1;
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
    if (Host->ResAlloc == nullptr) {
      // A host whose records could not be completed has nothing to allocate.
      continue;
    }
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

      BOOLEAN Combine = (gPciBus.HostAttributes & EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM) != 0;
      UINT8 Mode64 = (gPciBus.HostAttributes & EFI_PCI_HOST_BRIDGE_MEM64_DECODE) != 0 ? 3 : 2;
      DegradeResourceTypes(Root, PCI_DEGRADE_IO32, 2, Combine);
      DegradeResourceTypes(Root, PCI_DEGRADE_MEM64, Mode64, Combine);
      DegradeResourceTypes(Root, PCI_DEGRADE_PMEM64, Mode64, Combine);

      BOOLEAN Refused = FALSE;
      Status = SubmitRootResources(Host, Root, &Refused);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Refused) {
        // The host bridge would not take what is left of this root bridge:
        // its devices that need resources go, the others and the other
        // root bridges go on.
        ReleaseAllWindows(Root);
      }
    }

    // A failed allocation or set-up phase means the host bridge's placement
    // cannot be trusted: nothing below this host is programmed from it.
    EFI_STATUS Placed = NotifyAllocationPhase(Host, EfiPciHostBridgeAllocateResources);
    ReportProgressCode(PCI_PROGRESS_ALLOCATED);
    if (!EFI_ERROR(Placed)) {
      Placed = NotifyAllocationPhase(Host, EfiPciHostBridgeSetResources);
    }

    for (UINTN J = 0; J < Roots.Count; J++) {
      PciBridgeRecord *Root = AsBridge(static_cast<PciDeviceRecord *>(Roots.Items[J]));
      if (!Root->Device.Enumerated || Root->Device.Installed) {
        continue;
      }
      if (EFI_ERROR(Placed)) {
        ReleaseAllWindows(Root);
        continue;
      }
      Status = ProgramRoot(Root);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    Status = NotifyAllocationPhase(Host, EfiPciHostBridgeEndResourceAllocation);
    Host->Allocated = 1;
  }
  return Status;
}
