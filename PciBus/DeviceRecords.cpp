// Device records: creation, the fields every record takes from its
// function's header, release, and the configuration access that all other
// parts go through.
#include "PcieCap.h"
#include "PciConfigRegisters.h"

namespace {

VOID FreeIfSet(VOID *Buffer)
{
  if (Buffer != nullptr) {
    LibBootServices->FreePool(Buffer);
  }
}

}  // namespace

// Removes the first entry equal to Item and reports whether there was one. The change is made on a
// loaded copy, so it reaches the field only through StoreVector.
BOOLEAN RemoveFromVector(PointerVector *Field, VOID *Item)
{
  PointerVector Vector = LoadVector(Field);
  for (UINTN I = 0; I < Vector.Count; I++) {
    if (Vector.Items[I] == Item) {
      VectorDeleteAt(&Vector, I);
      StoreVector(Field, Vector);
      return TRUE;
    }
  }
  return FALSE;
}

// Reads or writes one value. When the root bridge answers EFI_INVALID_PARAMETER, the access is
// split in two and each half goes through this function again, so a 64-bit access can end as eight
// single bytes. A split access is not atomic: if the second half fails, the first has already
// taken place.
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
  // The plain widths are numbered 0 to 3 for 1, 2, 4 and 8 bytes. Splitting a 64-bit access gives
  // Half = 2 and HalfBytes = 4.
  UINTN HalfBytes = static_cast<UINTN>(1) << Half;
  Status = PciConfigAccess(RootBridgeIo, Half, Address, Write, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Next;
  // A nonzero upper half of the address is the extended register number, and it replaces the low
  // register byte. The step is therefore added there: register 0x100 with HalfBytes 2 becomes
  // 0x102.
  if ((Address >> 32) != 0) {
    Next = Address + (static_cast<UINT64>(HalfBytes) << 32);
  } else {
    // The register byte advances alone, without a carry into the function.
    Next = (Address & ~0xFFULL) | ((Address + HalfBytes) & 0xFF);
  }
  return PciConfigAccess(RootBridgeIo, Half, Next, Write, static_cast<UINT8 *>(Buffer) + HalfBytes);
}

// Returns null when the pool is exhausted. The record comes zeroed, and FreeRecord relies on that
// to tell which buffers were ever attached. It also holds pointers to itself, so it must stay at
// its address and not be copied as a plain structure.
PciDeviceRecord *NewDeviceRecord(BOOLEAN IsBridge, const UINT64 *Address)
{
  // Only a bridge allocation has room for the fields reached through AsBridge, so a record made
  // with IsBridge FALSE must not later be given bridge form.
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
  // The register byte is cleared so that users can OR a register offset into the address. For
  // example, 0x010310 is kept as 0x010300: device 1, function 3, register 0.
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

// Parent must already have its Host, RootBridgeIo and DevicePath, because all three are used here.
// An error can come after the record has joined Function0's list; DiscardRecord takes it out
// again.
EFI_STATUS InitDeviceRecord(PciDeviceRecord *Record, PciDeviceRecord *Parent, UINT32 Ids, UINT32 ClassRev,
                            PciDeviceRecord *Function0)
{
  Record->Parent = Parent;
  // Ids and ClassRev are the raw configuration dwords. Ids 0x56781234 gives vendor 0x1234 and
  // device 0x5678; ClassRev 0x06040001 gives base class 06, subclass 04, interface 00 and revision
  // 01.
  Record->VendorId = static_cast<UINT16>(Ids);
  Record->DeviceId = static_cast<UINT16>(Ids >> 16);
  Record->RevisionId = static_cast<UINT8>(ClassRev);
  Record->ProgIf = static_cast<UINT8>(ClassRev >> 8);
  Record->SubClass = static_cast<UINT8>(ClassRev >> 16);
  Record->BaseClass = static_cast<UINT8>(ClassRev >> 24);
  Record->Host = Parent->Host;
  Record->RootBridgeIo = Parent->RootBridgeIo;
  Record->Function0 = Function0;

  // The status of this read is ignored; the preset zero, meaning no interrupt pin, stands if
  // nothing is read.
  UINT8 Pin = 0;
  PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint8, Record->Address | PciReg::INTERRUPT_PIN, FALSE, &Pin);
  Record->InterruptPin = Pin & 0x0F;

  if (Function0 != nullptr) {
    PointerVector Functions = LoadVector(&Function0->Functions);
    if (Function0 == Record) {
      // Function 0 does not enter its own list; it only sets the capacity to 8, the most functions
      // a PCI device can have. The other functions append themselves.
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
  EFI_STATUS Status = PciConfig16(Record->RootBridgeIo, Record->Address | PciReg::COMMAND, FALSE, &Command);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->InitialCommand = Command;

  PCI_DEVICE_PATH Node = {};
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_PCI_DP;
  // Length[1] stays zero from the initialiser, as the node is only 6 bytes long.
  Node.Header.Length[0] = sizeof(PCI_DEVICE_PATH);
  Node.Function = RecordFunction(Record);
  Node.Device = RecordDevice(Record);
  // The result is a separate buffer owned by this record and released in FreeRecord.
  Record->DevicePath = DevPathAppendNode(Parent->DevicePath, &Node.Header);
  return Record->DevicePath != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Frees the record with everything below it, children first. Pointers to it held elsewhere are not
// touched, so the caller must drop them; DiscardRecord does so for the function list and the PCIe
// path list.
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
    // The allocation lists' arrays belong to the bridge; the records they
    // point to live inside the device records freed above.
    for (UINTN I = 1; I < 7; I++) {
      PointerVector List = LoadVector(&Bridge->TypeList[I]);
      VectorClear(&List, FALSE);
      StoreVector(&Bridge->TypeList[I], List);
    }
  }
  PointerVector Functions = LoadVector(&Record->Functions);
  VectorClear(&Functions, FALSE);
  StoreVector(&Record->Functions, Functions);
  FreePcieCap(static_cast<PcieCapRecord *>(Record->PcieCap));
  FreeIfSet(Record->PcixCap);
  FreeIfSet(Record->SpareRecord);
  FreeIfSet(Record->PirqEntry);
  FreeIfSet(Record->ApicEntry);
  FreeIfSet(Record->BoardMatches);
  FreeIfSet(Record->DevicePath);
  LibBootServices->FreePool(Record);
}

// Both lists are cleaned while the records still exist, since the walk below follows Parent
// pointers; FreeRecord must stay last. The parent's Children list is not changed here.
VOID DiscardRecord(PciDeviceRecord *Record)
{
  if (Record->Function0 != nullptr && Record->Function0 != Record) {
    RemoveFromVector(&Record->Function0->Functions, Record);
  }
  PointerVector Path = LoadVector(&gPciBus.PciePathList);
  // Going from the end keeps the indexes still to be visited valid after a deletion.
  for (UINTN I = Path.Count; I > 0; I--) {
    // The list also holds records of the subtree below a discarded bridge.
    BOOLEAN Below = FALSE;
    // Starts at the listed record itself, so both Record and anything beneath it are matched.
    for (auto *Up = static_cast<PciDeviceRecord *>(Path.Items[I - 1]); Up != nullptr; Up = Up->Parent) {
      Below = Below || Up == Record;
    }
    if (Below) {
      VectorDeleteAt(&Path, I - 1);
    }
  }
  StoreVector(&gPciBus.PciePathList, Path);
  FreeRecord(Record);
}
