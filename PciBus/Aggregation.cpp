// Resource aggregation: BAR types lowered to what the bridges can decode,
// per-bridge allocation lists and window sizes, and the out-of-resources
// drop step of a retry pass.
//
// A bridge's list of one type holds its children's BARs and its child
// bridges' windows, largest alignment first, with filler records in the
// gaps that a window's length leaves before the next record.  The
// programming places the list's records one after another from the
// window's base, so the order and the fillers alone decide that every
// record lands on a multiple of its alignment.
#include "PcieCap.h"
#include <Library/DebugLib.h>
#include "PciConfigRegisters.h"

namespace {

constexpr UINTN DEVICE_INDEX_CAPACITY = 48;
constexpr UINTN WINDOW_INDEX_CAPACITY = 16;

// Window defaults by type index 1-6: alignment, granularity behind a PCI-to-PCI
// or CardBus bridge, and the window registers of the two bridge kinds.
struct WindowDefault {
  UINT64 Alignment;
  UINT64 Granularity;
  UINT8 P2pOffset;
  UINT8 CardBusOffset;
};
constexpr WindowDefault WINDOW_DEFAULTS[7] = {
    {0, 0, 0, 0},
    {0xFFF, 0xFFF, 0x1C, 0x2C},
    {0xFFF, 0xFFF, 0x1C, 0x34},
    {0xFFFFF, 0xFFFFF, 0x20, 0x1C},
    {0xFFFFF, 0xFFFFF, 0x24, 0x24},
    {0xFFFFF, 0xFFFFF, 0x20, 0x1C},
    {0xFFFFF, 0xFFFFF, 0x24, 0x24},
};

INTN SignOfDifference(UINT64 A, UINT64 B)
{
  INT64 D = static_cast<INT64>(A - B);
  return D < 0 ? -1 : (D > 0 ? 1 : 0);
}

// Alignment first, length second, ascending.
INTN CompareAlignmentThenLength(UINT64 Alignment, UINT64 Length, const PciBarRecord *Record)
{
  INTN Result = SignOfDifference(Alignment, Record->Alignment);
  return Result != 0 ? Result : SignOfDifference(Length, Record->Length);
}

INTN EFIAPI CompareBarByAlignment(VOID *KeyInfo, VOID *Left, VOID *Right)
{
  (VOID)KeyInfo;
  auto *L = static_cast<PciBarRecord *>(Left);
  return CompareAlignmentThenLength(L->Alignment, L->Length, static_cast<PciBarRecord *>(Right));
}

// The key form: a {length, alignment} pair against a record.
struct BarKey {
  UINT64 Length;
  UINT64 Alignment;
};
static_assert(sizeof(BarKey) == 16);

INTN EFIAPI CompareKeyByAlignment(VOID *KeyInfo, VOID *Left, VOID *Right)
{
  (VOID)KeyInfo;
  auto *K = static_cast<BarKey *>(Left);
  return CompareAlignmentThenLength(K->Alignment, K->Length, static_cast<PciBarRecord *>(Right));
}

DbeKeyDescriptor gBarOrder = {CompareBarByAlignment, CompareKeyByAlignment, nullptr};

// The virtual-function BARs of a record, or NULL when it has none to place.
PciBarRecord *VfBars(PciDeviceRecord *Record)
{
  if (Record->Settings.PcieSkipped || Record->PcieCap == nullptr) {
    return nullptr;
  }
  auto *Sriov = static_cast<PcieSriovRecord *>(static_cast<PcieCapRecord *>(Record->PcieCap)->Sriov);
  return Sriov != nullptr ? Sriov->VfBar : nullptr;
}

PciDeviceRecord *ChildAt(const PointerVector &Children, UINTN I)
{
  return static_cast<PciDeviceRecord *>(Children.Items[I]);
}

BOOLEAN IsSubordinateBridge(const PciDeviceRecord *Record)
{
  return Record->Kind == PCI_KIND_P2P_BRIDGE || Record->Kind == PCI_KIND_CARDBUS_BRIDGE;
}

VOID LowerType(PciBarRecord *Bar, BOOLEAN Convert, UINT32 Source, UINT32 Target, BOOLEAN Combine)
{
  if (Convert && Bar->Type == Source) {
    Bar->Type = Target;
  }
  if (Combine) {
    if (Bar->Type == PCI_BAR_PMEM32) {
      Bar->Type = PCI_BAR_MEM32;
    } else if (Bar->Type == PCI_BAR_PMEM64) {
      Bar->Type = PCI_BAR_MEM64;
    }
  }
}

PciBarRecord *Largest(DbeIndex *Index)
{
  return Index->Count != 0 ? static_cast<PciBarRecord *>(Index->Arrays[Index->Count - 1]) : nullptr;
}

VOID FreeIndex(DbeIndex *Index)
{
  if (Index->Arrays != nullptr) {
    LibBootServices->FreePool(Index->Arrays);
  }
  *Index = {};
}

EFI_STATUS AppendToList(PointerVector *List, PciBarRecord *Record)
{
  EFI_STATUS Status = VectorReserve(List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  List->Items[List->Count++] = Record;
  return EFI_SUCCESS;
}

// The largest device BAR that fits a gap of Remaining bytes whose end is
// aligned beyond every record still to come: its alignment must not exceed
// the natural alignment of what is left (the gap's position) and its length
// must not exceed the gap.
PciBarRecord *GapCandidate(DbeIndex *Devices, UINT64 Remaining)
{
  if (Devices->Count == 0) {
    return nullptr;
  }
  UINT64 Alignment = NaturalMask(Remaining);
  BarKey Key = {Alignment + 1, Alignment};
  VOID **Slot;
  INT8 Relation;
  UINTN Position;
  DbeLocate(Devices, 0, CompareKeyByAlignment, &Key, &Slot, &Relation, &Position);
  INTN I = static_cast<INTN>(Position);
  if (Relation < 0) {
    I--;
  }
  // Records before the key have a smaller alignment; a long one (a VF BAR
  // covers all its functions) can still exceed the gap.
  for (; I >= 0; I--) {
    auto *Bar = static_cast<PciBarRecord *>(Devices->Arrays[I]);
    if (Bar->Alignment <= Alignment && Bar->Length <= Remaining) {
      return Bar;
    }
  }
  return nullptr;
}

// Moves the largest window to the list and pads its end for the record that
// follows.  The window starts on a multiple of its alignment, so its end is
// aligned to the lowest set bit of its length; when the next record needs
// more, the owner's filler takes up the gap, after as many small device BARs
// as fit into it.
//
// Safe behaviour: every window gets this handling, including one that comes
// straight after another window's gap check, and the filler is added only
// when the next record does not already fit; otherwise a window following a
// window of odd length (a 3 MB window before a 2 MB-aligned one) would be
// placed off its alignment.
EFI_STATUS PlaceWindow(DbeIndex *Devices, DbeIndex *Windows, PointerVector *List, UINTN TypeIndex)
{
  PciBarRecord *W = Largest(Windows);
  PciBridgeRecord *C = AsBridge(W->Owner);
  EFI_STATUS Status = MoveToList(Windows, List, W);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The record the list takes next: the larger-aligned of the next window
  // and the largest device BAR, the BAR on a tie.
  PciBarRecord *Next = Largest(Windows);
  PciBarRecord *Bar = Largest(Devices);
  if (Bar != nullptr && (Next == nullptr || Bar->Alignment >= Next->Alignment)) {
    Next = Bar;
  }
  if (Next == nullptr || Next->Alignment <= NaturalMask(W->Length)) {
    return EFI_SUCCESS;
  }

  PciBarRecord *Filler = &C->Pad[TypeIndex].Filler;
  UINT64 Remaining = (Next->Alignment | W->Length) - W->Length + 1;
  while (Remaining != 0) {
    PciBarRecord *Candidate = GapCandidate(Devices, Remaining);
    if (Candidate == nullptr) {
      break;
    }
    Status = MoveToList(Devices, List, Candidate);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Remaining -= Candidate->Length;
  }
  Filler->Length = Remaining;
  Filler->Alignment = Remaining != 0 ? NaturalMask(Remaining) : 0;
  if (Remaining == 0) {
    return EFI_SUCCESS;
  }
  Filler->Base = 0;
  Filler->Offset = PCI_BAR_FILLER_OFFSET;
  Filler->Type = static_cast<UINT32>(TypeIndex + 1);
  Filler->BarType = static_cast<UINT32>(TypeIndex + 1);
  Filler->Owner = &C->Device;
  return AppendToList(List, Filler);
}

// The drop class of the window the host bridge refused, from its descriptor.
UINT64 DropClass(const UINT8 *Record)
{
  UINT8 ResourceType = Record[3];
  UINT8 SpecificFlags = Record[5];
  UINT64 Granularity;
  PciCopy(&Granularity, Record + 6, sizeof(Granularity));
  if (ResourceType == 1) {
    return 1;
  }
  if (ResourceType == 0) {
    // Memory attribute bits 2:1 = 11b mark a prefetchable range; write
    // combining (10b) and cacheable (01b) ranges count as plain memory.
    BOOLEAN Prefetchable = (SpecificFlags & 0x06) == 0x06;
    if (Granularity == 32) {
      return Prefetchable ? 4 : 3;
    }
    if (Granularity == 64) {
      return Prefetchable ? 6 : 5;
    }
  }
  return 7;
}

// Offers Child to the board for dropping; a dropped device is switched off
// with its other functions, a dropped bridge also closes its windows.
VOID OfferForDrop(PciDeviceRecord *Child, UINT64 *Class)
{
  if (gPciBus.DroppedThisPass || Child->Dropped) {
    return;
  }
  UINT8 *HookData = gPciBus.OutOfResCopy + PCI_OUT_OF_RES_HOOK_DATA_OFFSET;
  EFI_STATUS Status = CallPciHook(Child, PCI_HOOK_OUT_OF_RESOURCES, reinterpret_cast<UINT64>(Child),
                                  reinterpret_cast<UINT64>(HookData), reinterpret_cast<UINT64>(Class),
                                  reinterpret_cast<UINT64>(&gPciBus.DroppedThisPass));
  if (EFI_ERROR(Status)) {
    return;
  }
  gPciBus.DroppedThisPass = 1;
  Child->Dropped = 1;
  if (Child->Function0 != nullptr && IsPrimaryFunction(Child) && Child->Kind != PCI_KIND_P2P_BRIDGE) {
    PointerVector Functions = LoadVector(&Child->Functions);
    for (UINTN I = 0; I < Functions.Count; I++) {
      auto *Function = static_cast<PciDeviceRecord *>(Functions.Items[I]);
      Function->Dropped = 1;
      DisableDecode(Function, 4);
    }
  }
  DisableDecode(Child, 4);
  if (Child->Kind == PCI_KIND_P2P_BRIDGE) {
    CloseBridgeWindows(AsBridge(Child));
  }
  DEBUG((DEBUG_WARN, "PciBus: %02x:%02x.%x dropped with the board's consent to free resources\n", RecordBus(Child),
         RecordDevice(Child), RecordFunction(Child)));
  WriteOutOfResVar(gPciBus.OutOfResCopy);
}

}  // namespace

UINT64 NaturalMask(UINT64 Length) { return (Length - 1) & ~Length; }

VOID DegradeResourceTypes(PciBridgeRecord *Bridge, UINT8 Which, UINT8 Mode, BOOLEAN Combine)
{
  BOOLEAN CardBus = Bridge->Device.Kind == PCI_KIND_CARDBUS_BRIDGE;
  UINT32 Source;
  UINT32 Target;
  UINT8 Descent;
  switch (Which) {
    case PCI_DEGRADE_IO32:
      Source = PCI_BAR_IO32;
      Target = PCI_BAR_IO16;
      Descent = CardBus ? 3 : 1;
      break;
    case PCI_DEGRADE_MEM64:
      Source = PCI_BAR_MEM64;
      Target = PCI_BAR_MEM32;
      Descent = 2;
      break;
    case PCI_DEGRADE_PMEM64:
      Source = PCI_BAR_PMEM64;
      Target = PCI_BAR_PMEM32;
      Descent = CardBus ? 2 : 1;
      break;
    default:
      return;
  }

  BOOLEAN Convert = FALSE;
  if (Mode == 1) {
    Convert = FindTypeInSubtree(Bridge, Target);
  } else if (Mode == 2) {
    Convert = FindTypeInSubtree(Bridge, Source);
  }

  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = ChildAt(Children, I);
    for (UINTN B = 0; B < 6; B++) {
      LowerType(&Child->Bar[B], Convert, Source, Target, Combine);
    }
    if (PciBarRecord *Vf = VfBars(Child)) {
      for (UINTN B = 0; B < 6; B++) {
        LowerType(&Vf[B], Convert, Source, Target, Combine);
      }
    }
  }
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = ChildAt(Children, I);
    if (IsSubordinateBridge(Child)) {
      DegradeResourceTypes(AsBridge(Child), Which, Convert ? 2 : Descent, Combine);
    }
  }
}

BOOLEAN FindTypeInSubtree(PciBridgeRecord *Bridge, UINT32 Type)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = ChildAt(Children, I);
    if (HasBridgeForm(Child) && FindTypeInSubtree(AsBridge(Child), Type)) {
      return TRUE;
    }
    for (UINTN B = 0; B < 6; B++) {
      if (Child->Bar[B].Type == Type) {
        return TRUE;
      }
    }
    if (Child->RomBar.Type == Type) {
      return TRUE;
    }
    if (PciBarRecord *Vf = VfBars(Child)) {
      for (UINTN B = 0; B < 6; B++) {
        if (Vf[B].Type == Type) {
          return TRUE;
        }
      }
    }
  }
  return FALSE;
}

VOID ClearTypeLists(PciBridgeRecord *Bridge)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = ChildAt(Children, I);
    if (IsSubordinateBridge(Child)) {
      ClearTypeLists(AsBridge(Child));
    }
  }
  for (UINTN T = 1; T <= 6; T++) {
    PciBarRecord *Window = &Bridge->Window[T - 1];
    PciDeviceRecord *Owner = Window->Owner;
    PciZero(Window, sizeof(*Window));
    Window->Owner = Owner;

    PciPadRecord *Pad = &Bridge->Pad[T];
    PciDeviceRecord *FillerOwner = Pad->Filler.Owner;
    PciZero(Pad, sizeof(*Pad));
    Pad->Filler.Owner = FillerOwner;

    PointerVector List = LoadVector(&Bridge->TypeList[T]);
    VectorClear(&List, FALSE);
    StoreVector(&Bridge->TypeList[T], List);
  }
}

EFI_STATUS MoveToList(DbeIndex *Index, PointerVector *List, PciBarRecord *Record)
{
  if (Index == nullptr || List == nullptr || Record == nullptr || Index->Count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Find the record's slot in every key order before anything changes, so a
  // record the index does not hold leaves the list untouched.
  UINTN Positions[4];
  if (Index->KeyCount == 0 || Index->KeyCount > 4) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN K = 0; K < Index->KeyCount; K++) {
    VOID **Slot;
    INT8 Relation;
    UINTN Position;
    DbeLocate(Index, K, Index->Keys[K].RecordCompare, Record, &Slot, &Relation, &Position);
    if (Relation != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // The located slot is the last equal record; the one wanted is among the
    // equal records before it.
    VOID **Order = Index->Arrays + K * Index->Capacity;
    INTN I = static_cast<INTN>(Position);
    while (I >= 0 && Order[I] != Record && Index->Keys[K].RecordCompare(Index->Keys[K].KeyInfo, Record, Order[I]) == 0) {
      I--;
    }
    if (I < 0 || Order[I] != Record) {
      return EFI_INVALID_PARAMETER;
    }
    Positions[K] = static_cast<UINTN>(I);
  }

  EFI_STATUS Status = AppendToList(List, Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN K = 0; K < Index->KeyCount; K++) {
    VOID **Order = Index->Arrays + K * Index->Capacity;
    for (UINTN I = Positions[K]; I + 1 < Index->Count; I++) {
      Order[I] = Order[I + 1];
    }
    Order[Index->Count - 1] = nullptr;
  }
  Index->Count--;
  return EFI_SUCCESS;
}

EFI_STATUS CollectTypeBars(DbeIndex *Index, PciBridgeRecord *Bridge, UINTN TypeIndex, BOOLEAN FromDevices)
{
  *Index = {};
  Index->MemoryType = EfiBootServicesData;
  Index->Capacity = FromDevices ? DEVICE_INDEX_CAPACITY : WINDOW_INDEX_CAPACITY;
  Index->KeyCount = 1;
  Index->Keys = &gBarOrder;
  Index->Arrays = static_cast<VOID **>(AllocateZeroBsPool(Index->Capacity * sizeof(VOID *)));
  if (Index->Arrays == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 Type = static_cast<UINT32>(TypeIndex + 1);
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = ChildAt(Children, I);
    if (Child->Dropped) {
      continue;
    }
    PciBarRecord *Candidates[13];
    UINTN Count = 0;
    if (FromDevices) {
      for (UINTN B = 0; B < 6; B++) {
        Candidates[Count++] = &Child->Bar[B];
      }
      Candidates[Count++] = &Child->RomBar;
      if (PciBarRecord *Vf = VfBars(Child)) {
        for (UINTN B = 0; B < 6; B++) {
          Candidates[Count++] = &Vf[B];
        }
      }
    } else if (IsSubordinateBridge(Child)) {
      Candidates[Count++] = &AsBridge(Child)->Window[TypeIndex - 1];
    }
    for (UINTN C = 0; C < Count; C++) {
      if (Candidates[C]->Type != Type || Candidates[C]->Length == 0) {
        continue;
      }
      EFI_STATUS Status = DbeInsert(Index, Candidates[C]);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS BuildTypeList(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  if (TypeIndex < 1 || TypeIndex > 6) {
    return EFI_INVALID_PARAMETER;
  }
  PointerVector Children = LoadVector(&Bridge->Children);
  if (Children.Count == 0) {
    return EFI_SUCCESS;
  }
  // A list of an earlier aggregation is replaced, not appended to.
  PointerVector List = LoadVector(&Bridge->TypeList[TypeIndex]);
  VectorClear(&List, FALSE);

  DbeIndex Devices = {};
  DbeIndex Windows = {};
  EFI_STATUS Status = CollectTypeBars(&Devices, Bridge, TypeIndex, TRUE);
  if (!EFI_ERROR(Status)) {
    Status = CollectTypeBars(&Windows, Bridge, TypeIndex, FALSE);
  }
  while (!EFI_ERROR(Status) && (Devices.Count != 0 || Windows.Count != 0)) {
    PciBarRecord *Bar = Largest(&Devices);
    PciBarRecord *Window = Largest(&Windows);
    // Largest alignment first; a device BAR goes before a window of the
    // same alignment.
    if (Window == nullptr ||
        (Bar != nullptr && Bar->Alignment >= AsBridge(Window->Owner)->Pad[TypeIndex].WindowAlignment)) {
      Status = MoveToList(&Devices, &List, Bar);
    } else {
      Status = PlaceWindow(&Devices, &Windows, &List, TypeIndex);
    }
  }
  FreeIndex(&Devices);
  FreeIndex(&Windows);
  if (EFI_ERROR(Status)) {
    VectorClear(&List, FALSE);
  }
  StoreVector(&Bridge->TypeList[TypeIndex], List);
  return Status;
}

VOID AggregateBridgeResources(PciBridgeRecord *Bridge)
{
  UINT32 Kind = Bridge->Device.Kind;
  for (UINTN T = 1; T <= 6; T++) {
    Bridge->Window[T - 1].Alignment = WINDOW_DEFAULTS[T].Alignment;
    if (Kind == PCI_KIND_P2P_BRIDGE || Kind == PCI_KIND_CARDBUS_BRIDGE) {
      Bridge->Pad[T].Granularity = WINDOW_DEFAULTS[T].Granularity;
      Bridge->Window[T - 1].Offset =
          Kind == PCI_KIND_P2P_BRIDGE ? WINDOW_DEFAULTS[T].P2pOffset : WINDOW_DEFAULTS[T].CardBusOffset;
    } else {
      Bridge->Pad[T].Granularity = 1;
    }
  }

  // A retry pass first offers each child for dropping; a child that stays
  // is aggregated before the next child is offered, so the board is asked
  // in depth-first pre-order.
  UINT64 Class = 7;
  if (gPciBus.RetryPass) {
    ReadOutOfResVar(gPciBus.OutOfResCopy);
    Class = DropClass(gPciBus.OutOfResCopy);
  }
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = ChildAt(Children, I);
    if (gPciBus.RetryPass) {
      OfferForDrop(Child, &Class);
    }
    if (!Child->Dropped && IsSubordinateBridge(Child)) {
      AggregateBridgeResources(AsBridge(Child));
    }
  }

  for (UINTN T = 1; T <= 6; T++) {
    PciBarRecord *Window = &Bridge->Window[T - 1];
    Bridge->Pad[T].WindowAlignment = Window->Alignment;
    // A failed list leaves the window at its defaults (length 0).
    BuildTypeList(Bridge, T);
    PointerVector List = LoadVector(&Bridge->TypeList[T]);
    UINT64 Alignment = Window->Alignment;
    UINT64 Length = 0;
    BOOLEAN Wrapped = FALSE;
    for (UINTN R = 0; R < List.Count && !Wrapped; R++) {
      auto *Record = static_cast<PciBarRecord *>(List.Items[R]);
      if (Record->Alignment > Alignment) {
        Alignment = Record->Alignment;
      }
      Wrapped = __builtin_add_overflow(Length, Record->Length, &Length);
      Window->Type = Record->Type;
    }
    // Safe behaviour: BAR sizes come from the devices, and lengths that add
    // up beyond the address space would wrap into a small window that its
    // records overlap.  Such a list is given up like a failed one: the
    // window keeps its defaults and nothing of that type is placed.
    UINT64 G = Bridge->Pad[T].Granularity;
    BOOLEAN Rounded = Length != 0 && (Length < G + 1 || (Length & G) != 0);
    if (Wrapped || (Rounded && (Length | G) == ~0ULL)) {
      VectorClear(&List, FALSE);
      StoreVector(&Bridge->TypeList[T], List);
      Window->Type = PCI_BAR_NONE;
      continue;
    }
    Window->Alignment = Alignment;
    Window->Length = Length;
  }

  for (UINTN T = 1; T <= 6; T++) {
    PciBarRecord *Window = &Bridge->Window[T - 1];
    PciPadRecord *Pad = &Bridge->Pad[T];
    Pad->WindowAlignment = Window->Alignment;
    UINT64 Length = Window->Length;
    if (Length == 0) {
      continue;
    }
    UINT64 G = Pad->Granularity;
    if (Length < G + 1 || (Length & G) != 0) {
      Length = (Length | G) + 1;
    }
    Window->Length = Length;
    Pad->SizeMask = NaturalMask(Length);
  }
}

EFI_STATUS ReadOutOfResVar(VOID *Dest)
{
  static EFI_GUID Guid = PCI_OUT_OF_RES_VARIABLE_GUID;
  UINT8 Buffer[PCI_OUT_OF_RES_RECORD_SIZE];
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Status = LibRuntimeServices->GetVariable(const_cast<CHAR16 *>(PCI_OUT_OF_RES_VARIABLE_NAME), &Guid,
                                                      nullptr, &Size, Buffer);
  if (!EFI_ERROR(Status) && Dest != nullptr) {
    // A shorter variable leaves the rest of the record as it was.
    PciCopy(Dest, Buffer, Size < sizeof(Buffer) ? Size : sizeof(Buffer));
  }
  return Status;
}

EFI_STATUS WriteOutOfResVar(const VOID *Src)
{
  if (Src == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  static EFI_GUID Guid = PCI_OUT_OF_RES_VARIABLE_GUID;
  return LibRuntimeServices->SetVariable(const_cast<CHAR16 *>(PCI_OUT_OF_RES_VARIABLE_NAME), &Guid,
                                         EFI_VARIABLE_BOOTSERVICE_ACCESS, PCI_OUT_OF_RES_RECORD_SIZE,
                                         const_cast<VOID *>(Src));
}
