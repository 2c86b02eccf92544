// Interrupt routing from the board's PCI table: enumerated functions are
// matched to their board records, each device gets a PIRQ routing entry
// (the slot-entry layout of a PCI IRQ routing table) and an APIC routing
// entry, and after enumeration both tables are built for the platform's
// legacy and ACPI interrupt code.
#include "PciBus.h"

#define ISA_IRQ_MASK_GUID \
  { 0xFC8BE767, 0x89F1, 0x4D6E, { 0x80, 0x99, 0x6F, 0x02, 0x1E, 0xBC, 0x87, 0xCC } }

namespace {

EFI_GUID gIsaIrqMaskGuid = ISA_IRQ_MASK_GUID;

#pragma pack(push, 1)
// Packed to 3 bytes. With natural alignment the bitmap would move and each pin would take 4,
// breaking the 16-byte entry.
struct PirqPin {
  UINT8 Link;
  UINT16 IrqBitmap;
};
struct PirqRoutingEntry {
  UINT8 Bus;
  UINT8 DevFn;  // device number in bits 7:3
  PirqPin Pin[4];
  UINT8 Slot;
  UINT8 Reserved;
};
// The finished tables are handed over as raw bytes with a byte size, so padding or a moved field
// would garble them for their readers.
static_assert(sizeof(PirqRoutingEntry) == 16);
static_assert(OFFSET_OF(PirqRoutingEntry, Pin) == 2);
static_assert(OFFSET_OF(PirqRoutingEntry, Slot) == 14);
// Device holds the plain device number, unlike DevFn above: device 3 is 3 here and 0x18 there.
struct ApicRoutingEntry {
  UINT8 Bus;
  UINT8 Device;
  // A nonzero first byte marks the pin as set; the second byte is only copied along with it.
  UINT8 Pin[4][2];
  UINT8 Reserved;
};
static_assert(sizeof(ApicRoutingEntry) == 11);
static_assert(OFFSET_OF(ApicRoutingEntry, Pin) == 2);
#pragma pack(pop)

// The functions of one device share a single pair of routing entries, kept on the record this
// returns. A record without a Function0 link stands for itself.
PciDeviceRecord *FirstFunction(PciDeviceRecord *Record)
{
  return Record->Function0 != nullptr ? Record->Function0 : Record;
}

BOOLEAN IsEmbedded(const BoardPciRecord *Board)
{
  return Board != nullptr && (Board->Flags59 & BOARD_PCI_FLAG_EMBEDDED) != 0;
}

// Decides whether a board record may be picked when several match one device. It needs an IRQ
// bitmap and an APIC pin, though not necessarily on the same pin, and the flag rules it out
// whatever its pins hold.
BOOLEAN QualifiesAsSource(const BoardPciRecord *Board)
{
  if ((Board->Flags58 & BOARD_PCI_FLAG_NOT_ROUTING_SOURCE) != 0) {
    return FALSE;
  }
  BOOLEAN Irq = FALSE;
  for (UINTN Pin = 0; Pin < 3; Pin++) {
    Irq = Irq || Board->Pirq[Pin].IrqBitmap != 0;
  }
  BOOLEAN Apic = FALSE;
  for (UINTN Pin = 0; Pin < 4; Pin++) {
    Apic = Apic || Board->Apic[Pin][0] != 0;
  }
  return Irq && Apic;
}

// An entry pair that can supply pins: some bitmap and some APIC pin set.
BOOLEAN EntriesRouted(const PciDeviceRecord *Record)
{
  auto *Pirq = static_cast<const PirqRoutingEntry *>(Record->PirqEntry);
  auto *Apic = static_cast<const ApicRoutingEntry *>(Record->ApicEntry);
  // A record that never got entries counts as unrouted, so callers may pass one without checking
  // first.
  if (Pirq == nullptr || Apic == nullptr) {
    return FALSE;
  }
  BOOLEAN Irq = FALSE;
  BOOLEAN Vector = FALSE;
  for (UINTN Pin = 0; Pin < 4; Pin++) {
    Irq = Irq || Pirq->Pin[Pin].IrqBitmap != 0;
    Vector = Vector || Apic->Pin[Pin][0] != 0;
  }
  return Irq && Vector;
}

BoardPciRecord *BoardRecordAt(UINT64 Index)
{
  return reinterpret_cast<BoardPciRecord *>(reinterpret_cast<UINT8 *>(gPciBus.BoardTable) +
                                            sizeof(BoardPciTableHeader) + Index * sizeof(BoardPciRecord));
}

// Room is reserved before the write, and Count moves only once there is a place for the item.
EFI_STATUS Append(PointerVector *Vector, VOID *Item)
{
  if (EFI_ERROR(VectorReserve(Vector))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Vector->Items[Vector->Count++] = Item;
  return EFI_SUCCESS;
}

// Fills a table entry for Record from its nearest routed ancestor.
// Each bridge between the device and that ancestor rotates the pins by the
// device number below it, so the swizzle is applied once per level.
VOID FillFromAncestor(const PciDeviceRecord *Record, PirqRoutingEntry *Pirq, ApicRoutingEntry *Apic)
{
  // The device's own number starts the swizzle and each unrouted bridge passed adds its own.
  // Device 5 below an unrouted bridge at device 2 gives (5 + 2) & 3 = 3, so its pin 0 takes the
  // ancestor's pin 3 and its pin 1 takes pin 0. The routed ancestor's number is not added, since
  // its entry already describes its own pins.
  UINT8 Shift = RecordDevice(Record);
  const PciDeviceRecord *Up = Record->Parent;
  while (Up != nullptr) {
    if (EntriesRouted(Up)) {
      break;
    }
    // The root bridge is the last place to look. If it has no routing either, the table entry
    // stays all zero, bus and device included.
    if (Up->Kind == PCI_KIND_ROOT_BRIDGE) {
      return;
    }
    Shift = static_cast<UINT8>((Shift + RecordDevice(Up)) & 3);
    Up = Up->Parent;
  }
  if (Up == nullptr) {
    return;
  }
  auto *From = static_cast<const PirqRoutingEntry *>(Up->PirqEntry);
  auto *FromApic = static_cast<const ApicRoutingEntry *>(Up->ApicEntry);
  for (UINTN Pin = 0; Pin < 4; Pin++) {
    UINTN Source = (Pin + Shift) & 3;
    Pirq->Pin[Pin] = From->Pin[Source];
    Apic->Pin[Pin][0] = FromApic->Pin[Source][0];
    Apic->Pin[Pin][1] = FromApic->Pin[Source][1];
  }
  // Only the pins are inherited; bus, device and slot must name the device itself.
  Pirq->Bus = RecordBus(Record);
  Pirq->DevFn = static_cast<UINT8>(RecordDevice(Record) << 3);
  Apic->Bus = RecordBus(Record);
  Apic->Device = RecordDevice(Record);
  const BoardPciRecord *Board = Record->BoardRecord;
  Pirq->Slot = (Board == nullptr || IsEmbedded(Board)) ? 0 : Board->Slot;
}

}  // namespace

// Links an enumerated function to its board records through the records below its parent's. The
// parent must be matched first, because its record index selects the candidates. The bus numbers
// of matching board records are updated on the way.
EFI_STATUS MatchBoardRecords(PciDeviceRecord *Record)
{
  PciDeviceRecord *Parent = Record->Parent;
  UINT64 ParentIndex;
  if (Record->Kind == PCI_KIND_ROOT_BRIDGE) {
    if (Record->Host == nullptr || Record->Host->BoardHost == nullptr) {
      return EFI_NOT_FOUND;
    }
    // A root bridge has no parent record to go by, so its candidates are those below the board's
    // host record.
    ParentIndex = Record->Host->BoardHostIndex;
  } else {
    // Only embedded parents have their children looked up, so functions behind a slot bridge get
    // no board record of their own.
    if (Parent == nullptr || !IsEmbedded(Parent->BoardRecord)) {
      return EFI_NOT_FOUND;
    }
    ParentIndex = Parent->BoardRecordIndex;
  }
  BoardPciRecord **Candidates = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = GetChildBoardRecords(&Candidates, &Count, ParentIndex);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 *Matches = static_cast<UINT64 *>(AllocateZeroBsPool(Count * sizeof(UINT64)));
  if (Matches == nullptr) {
    LibBootServices->FreePool(Candidates);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 Bus = RecordBus(Record);
  UINTN Found = 0;
  for (UINTN I = 0; I < Count; I++) {
    BoardPciRecord *C = Candidates[I];
    BOOLEAN Match;
    // An embedded record describes one exact function, and for a root bridge the bus must agree
    // too, as roots can share device and function numbers. A slot record matches on the device
    // number alone, whatever function the card presents.
    if (IsEmbedded(C)) {
      Match = C->Device == RecordDevice(Record) && C->Function == RecordFunction(Record) &&
              (Record->Kind != PCI_KIND_ROOT_BRIDGE || C->Bus == Bus);
    } else {
      Match = C->Device == RecordDevice(Record);
    }
    if (!Match) {
      continue;
    }
    UINT64 Index = 0;
    GetBoardRecordIndex(C, &Index);
    Matches[Found++] = Index;
    // Writes the enumerated bus number back into the board table, so the record names the bus the
    // device really sits on.
    C->Bus = Bus;
  }
  LibBootServices->FreePool(Candidates);
  if (Found == 0) {
    LibBootServices->FreePool(Matches);
    return EFI_NOT_FOUND;
  }
  // Matching may run again for the same record; the earlier list is released only once a new one
  // is ready.
  if (Record->BoardMatches != nullptr) {
    LibBootServices->FreePool(Record->BoardMatches);
  }
  Record->BoardMatchCount = Found;
  Record->BoardMatches = Matches;
  // With several matches the first is only provisional. BoardRecordChosen stays 0, which lets
  // BuildRoutingEntries pick a better one.
  Record->BoardRecordIndex = Matches[0];
  Record->BoardRecord = BoardRecordAt(Matches[0]);
  Record->BoardRecordChosen = Found == 1 ? 1 : 0;
  if (IsEmbedded(Record->BoardRecord)) {
    Record->SupportedAttributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE;
    Record->Attributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE;
  }
  return EFI_SUCCESS;
}

// Fills the routing entries shared by all functions of a device, merging in what this function's
// board record says. MatchBoardRecords should have run before, as the pins come from the record it
// stored.
EFI_STATUS BuildRoutingEntries(PciDeviceRecord *Record)
{
  // A plain function without an interrupt pin needs no routing. Bridges go on even without one,
  // because devices behind them may inherit their pins.
  if ((Record->Kind == PCI_KIND_DEVICE || Record->Kind == PCI_KIND_HOST_FUNCTION) && Record->InterruptPin == 0) {
    return EFI_SUCCESS;
  }
  PciDeviceRecord *First = FirstFunction(Record);
  // Whichever function arrives first allocates the entries, and later ones add to them.
  if (First->PirqEntry == nullptr) {
    First->PirqEntry = AllocateZeroBsPool(sizeof(PirqRoutingEntry));
  }
  if (First->ApicEntry == nullptr) {
    First->ApicEntry = AllocateZeroBsPool(sizeof(ApicRoutingEntry));
  }
  if (First->PirqEntry == nullptr || First->ApicEntry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Set bits are IRQs withheld from PCI. A bitmap of 0xDEB8 with mask 0x0020 is stored as 0xDE98.
  UINT16 Masked = 0;
  UINTN Size = sizeof(Masked);
  EFI_STATUS Status = LibRuntimeServices->GetVariable(const_cast<CHAR16 *>(u"IsaIrqMask"), &gIsaIrqMaskGuid, nullptr,
                                                       &Size, &Masked);
  if (EFI_ERROR(Status)) {
    // A failed read withholds nothing.
    Masked = 0;
  }
  auto *Pirq = static_cast<PirqRoutingEntry *>(First->PirqEntry);
  auto *Apic = static_cast<ApicRoutingEntry *>(First->ApicEntry);
  Pirq->Bus = RecordBus(Record);
  Pirq->DevFn = static_cast<UINT8>(RecordDevice(Record) << 3);
  Apic->Bus = RecordBus(Record);
  Apic->Device = RecordDevice(Record);

  // The first match that qualifies as a source wins; if none does, the provisional first match
  // stands. The choice is made once and kept.
  if (Record->BoardMatchCount > 1 && !Record->BoardRecordChosen && Record->BoardMatches != nullptr) {
    for (UINT64 I = 0; I < Record->BoardMatchCount; I++) {
      UINT64 Index = Record->BoardMatches[I];
      if (QualifiesAsSource(BoardRecordAt(Index))) {
        Record->BoardRecord = BoardRecordAt(Index);
        Record->BoardRecordIndex = Index;
        break;
      }
    }
    Record->BoardRecordChosen = 1;
  }
  const BoardPciRecord *Board = Record->BoardRecord;
  if (Board == nullptr) {
    return Status;
  }
  for (UINTN Pin = 0; Pin < 4; Pin++) {
    UINT8 BoardLink = Board->Pirq[Pin].Link;
    UINT8 Have = Pirq->Pin[Pin].Link;
    // Another function of the device already set a different link: its
    // wiring stands.
    if (Have != 0 && BoardLink != 0 && Have != BoardLink) {
      continue;
    }
    if (BoardLink != 0) {
      Pirq->Pin[Pin].Link = BoardLink;
      Pirq->Pin[Pin].IrqBitmap = static_cast<UINT16>(Board->Pirq[Pin].IrqBitmap & ~Masked);
    }
    if (Board->Apic[Pin][0] != 0) {
      Apic->Pin[Pin][0] = Board->Apic[Pin][0];
      Apic->Pin[Pin][1] = Board->Apic[Pin][1];
    }
  }
  Pirq->Slot = IsEmbedded(Board) ? 0 : Board->Slot;
  return Status;
}

// Walks the tree below Bridge and appends the devices that get a table row. Devices behind an
// embedded bridge come before the bridge itself.
EFI_STATUS CollectRoutedDevices(PciBridgeRecord *Bridge, PointerVector *Vector)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    BOOLEAN Primary = FirstFunction(Child) == Child;
    if (Child->Kind == PCI_KIND_DEVICE) {
      // Only the first function is listed, so a device gets one row. It may have no interrupt pin
      // itself, since another function can have created the shared entries.
      if (Primary && Child->PirqEntry != nullptr && Child->ApicEntry != nullptr && EFI_ERROR(Append(Vector, Child))) {
        return EFI_OUT_OF_RESOURCES;
      }
      continue;
    }
    if (Child->Kind != PCI_KIND_P2P_BRIDGE && Child->Kind != PCI_KIND_CARDBUS_BRIDGE) {
      continue;
    }
    // Without a board record, neither the bridge nor anything behind it is listed.
    if (Child->BoardRecord == nullptr) {
      continue;
    }
    if (!IsEmbedded(Child->BoardRecord)) {
      // A slot bridge stands for everything behind it.
      if (EFI_ERROR(Append(Vector, Child))) {
        return EFI_OUT_OF_RESOURCES;
      }
      continue;
    }
    EFI_STATUS Status = CollectRoutedDevices(AsBridge(Child), Vector);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // An embedded bridge gets a row only for an interrupt of its own. Its entries are not tested
    // here, because BuildRoutingTables copes with missing ones.
    if (Child->InterruptPin != 0 && Primary && EFI_ERROR(Append(Vector, Child))) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

// Must run after the routing entries of all devices are built, since rows are copied or inherited
// from them. Without board data there is nothing to publish, and that counts as success.
EFI_STATUS BuildRoutingTables()
{
  if (gPciBus.BoardPciData == nullptr) {
    return EFI_SUCCESS;
  }
  PointerVector Routed = {};
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN H = 0; H < gPciBus.HostCount && !EFI_ERROR(Status); H++) {
    PointerVector Roots = LoadVector(&gPciBus.HostRecords[H].Roots);
    for (UINTN J = 0; J < Roots.Count && !EFI_ERROR(Status); J++) {
      Status = CollectRoutedDevices(AsBridge(static_cast<PciDeviceRecord *>(Roots.Items[J])), &Routed);
    }
  }
  UINTN Count = Routed.Count;
  // The extra byte keeps the request above zero when no device is routed; the published sizes are
  // then 0.
  auto *PirqTable = static_cast<PirqRoutingEntry *>(AllocateZeroBsPool(Count * sizeof(PirqRoutingEntry) + 1));
  auto *ApicTable = static_cast<ApicRoutingEntry *>(AllocateZeroBsPool(Count * sizeof(ApicRoutingEntry) + 1));
  if (!EFI_ERROR(Status) && (PirqTable == nullptr || ApicTable == nullptr)) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  // One exit serves a failed walk and a failed allocation. The protocol has not been touched yet,
  // so its readers never see half-built tables.
  if (EFI_ERROR(Status)) {
    if (PirqTable != nullptr) {
      LibBootServices->FreePool(PirqTable);
    }
    if (ApicTable != nullptr) {
      LibBootServices->FreePool(ApicTable);
    }
    VectorClear(&Routed, FALSE);
    return Status;
  }
  for (UINTN I = 0; I < Count; I++) {
    auto *Record = static_cast<PciDeviceRecord *>(Routed.Items[I]);
    if (EntriesRouted(Record)) {
      PciCopy(&PirqTable[I], Record->PirqEntry, sizeof(PirqRoutingEntry));
      PciCopy(&ApicTable[I], Record->ApicEntry, sizeof(ApicRoutingEntry));
    } else {
      FillFromAncestor(Record, &PirqTable[I], &ApicTable[I]);
    }
  }
  BoardPciDataProtocol *Data = gPciBus.BoardPciData;
  // The tables now belong to the protocol and must not be freed here. The ready flag is set after
  // the pointers and sizes it vouches for.
  Data->PirqTable = PirqTable;
  Data->PirqTableSize = Count * sizeof(PirqRoutingEntry);
  Data->ApicTable = ApicTable;
  Data->ApicTableSize = Count * sizeof(ApicRoutingEntry);
  Data->RoutingReady = 1;
  VectorClear(&Routed, FALSE);
  return EFI_SUCCESS;
}
