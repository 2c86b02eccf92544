// Address assignment and register programming: every record of every
// bridge's allocation lists gets its base, BARs and windows are written and
// the bridges' decoding is switched on.  Devices are left with their
// decoding off; their drivers turn it on through PCI I/O.
#include "PciBus.h"
#include "PciConfigRegisters.h"

namespace {

// Bridge-control bits.
constexpr UINT16 BRIDGE_CONTROL_PARITY_RESPONSE = 0x0001;
constexpr UINT16 BRIDGE_CONTROL_SERR = 0x0002;
constexpr UINT16 BRIDGE_CONTROL_VGA_16BIT = 0x0010;
constexpr UINT16 CARDBUS_PREFETCH_WINDOW0 = 0x0100;
constexpr UINT16 CARDBUS_PREFETCH_WINDOW1 = 0x0200;
constexpr UINT8 CARDBUS_MEMORY_WINDOW0 = 0x1C;
constexpr UINT8 CARDBUS_MEMORY_WINDOW1 = 0x24;
// Command-register bits beyond decoding.
constexpr UINT16 COMMAND_PARITY_RESPONSE = 0x0040;
constexpr UINT16 COMMAND_SERR = 0x0100;
// The attributes a device keeps when its decoding goes off.
constexpr UINT64 ATTRIBUTES_KEPT = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
constexpr UINT64 ATTRIBUTES_DECODE =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// Windows in the order they are assigned: 32-bit I/O, 16-bit I/O, 64-bit
// prefetchable, 64-bit, 32-bit prefetchable, 32-bit memory.
constexpr UINTN WINDOW_ORDER[6] = {2, 1, 6, 5, 4, 3};

UINT16 SetOrClear(UINT16 Value, UINT16 Bits, BOOLEAN Set)
{
  return Set ? static_cast<UINT16>(Value | Bits) : static_cast<UINT16>(Value & ~Bits);
}

// Register address of a BAR record: the owner's function, the record's
// register byte and, above 255, its extended register.
UINT64 BarAddress(const PciBarRecord *Bar)
{
  return Bar->Owner->Address | Bar->Offset | (static_cast<UINT64>(Bar->ExtOffset) << 32);
}

EFI_STATUS ProgramCardBusWindow(PciBarRecord *Bar)
{
  PciDeviceRecord *Owner = Bar->Owner;
  UINT32 Base = static_cast<UINT32>(Bar->Base);
  UINT32 Limit = static_cast<UINT32>(Bar->Base + Bar->Length - 1);
  EFI_STATUS Status = RecordConfig32(Owner, Bar->Offset, TRUE, &Base);
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig32(Owner, static_cast<UINT8>(Bar->Offset + 4), TRUE, &Limit);
  }
  if (EFI_ERROR(Status) || (Bar->Type != PCI_BAR_PMEM32 && Bar->Type != PCI_BAR_PMEM64)) {
    return Status;
  }
  UINT16 Control = 0;
  Status = RecordConfig16(Owner, PciReg::BRIDGE_CONTROL, FALSE, &Control);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Bar->Offset == CARDBUS_MEMORY_WINDOW0) {
    Control |= CARDBUS_PREFETCH_WINDOW0;
  } else if (Bar->Offset == CARDBUS_MEMORY_WINDOW1) {
    Control |= CARDBUS_PREFETCH_WINDOW1;
  }
  return RecordConfig16(Owner, PciReg::BRIDGE_CONTROL, TRUE, &Control);
}

EFI_STATUS ProgramP2pWindow(PciBarRecord *Bar)
{
  PciBridgeRecord *Bridge = AsBridge(Bar->Owner);
  switch (Bar->Type) {
    case PCI_BAR_IO16:
    case PCI_BAR_IO32:
      return ProgramBridgeIoWindow(Bridge, Bar->Base, Bar->Length);
    case PCI_BAR_MEM32:
    case PCI_BAR_MEM64: {
      // The non-prefetchable window decodes 32 address bits in 1 MB units.
      UINT16 Base = static_cast<UINT16>(Bar->Base >> 16);
      UINT16 Limit = static_cast<UINT16>((Bar->Base + Bar->Length - 1) >> 16);
      EFI_STATUS Status = RecordConfig16(&Bridge->Device, PciReg::MEMORY_BASE, TRUE, &Base);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      return RecordConfig16(&Bridge->Device, static_cast<UINT8>(PciReg::MEMORY_BASE + 2), TRUE, &Limit);
    }
    case PCI_BAR_PMEM32:
    case PCI_BAR_PMEM64:
      return ProgramBridgePmemWindow(Bridge, Bar->Base, Bar->Length);
    default:
      return EFI_SUCCESS;
  }
}

// Read-modify-write of a 16-bit control register: Set is added, the SERR#
// and parity-response bits follow the record's settings.
EFI_STATUS UpdateErrorReporting(PciDeviceRecord *Record, UINT8 Offset, UINT16 Set, UINT16 Serr, UINT16 Parity)
{
  UINT16 Value = 0;
  EFI_STATUS Status = RecordConfig16(Record, Offset, FALSE, &Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Value |= Set;
  Value = SetOrClear(Value, Serr, Record->Settings.SerrEnable != 0);
  Value = SetOrClear(Value, Parity, Record->Settings.PerrEnable != 0);
  return RecordConfig16(Record, Offset, TRUE, &Value);
}

// The cache line, then the bridge below or the device's decoding, then the
// error reporting of one child.
EFI_STATUS ProgramChild(PciDeviceRecord *Child)
{
  EFI_STATUS Status = EFI_SUCCESS;
  if ((Child->SupportedAttributes & PCI_ATTRIBUTE_CACHE_LINE_SETTABLE) != 0) {
    UINT8 CacheLine = gPciBus.CacheLineDwords;
    Status = RecordConfig8(Child, PciReg::CACHE_LINE_SIZE, TRUE, &CacheLine);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  BOOLEAN IsBridge = Child->Kind == PCI_KIND_P2P_BRIDGE || Child->Kind == PCI_KIND_CARDBUS_BRIDGE;
  EFI_STATUS Subtree = EFI_SUCCESS;
  if (IsBridge) {
    Subtree = ProgramAllResources(AsBridge(Child));
  }
  Status = Subtree;
  if (!Child->HookClaimed) {
    Status = DisableDecode(Child, 4);
    Child->Attributes &= ATTRIBUTES_KEPT;
  }
  // Safe behaviour: an error of the subtree below a bridge is returned even
  // though the bridge's own decoding was then switched off successfully;
  // otherwise a failed programming would be reported as success.
  if (EFI_ERROR(Subtree)) {
    return Subtree;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Child->Programmed = 1;

  if (IsBridge) {
    Status = SetDeviceAttributes(Child, Child->SupportedAttributes & ATTRIBUTES_DECODE, TRUE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = UpdateErrorReporting(Child, PciReg::BRIDGE_CONTROL, BRIDGE_CONTROL_VGA_16BIT, BRIDGE_CONTROL_SERR,
                                  BRIDGE_CONTROL_PARITY_RESPONSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return UpdateErrorReporting(Child, PciReg::COMMAND, 0, COMMAND_SERR, COMMAND_PARITY_RESPONSE);
}

}  // namespace

EFI_STATUS ProgramAllResources(PciBridgeRecord *Bridge)
{
  PciDeviceRecord *Self = &Bridge->Device;
  if (Self->Programmed) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Self->Kind == PCI_KIND_P2P_BRIDGE || Self->Kind == PCI_KIND_CARDBUS_BRIDGE) {
    Status = DisableDecode(Self, 4);
    Self->Attributes = 0;
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  for (UINTN TypeIndex : WINDOW_ORDER) {
    const PciBarRecord &Window = Bridge->Window[TypeIndex - 1];
    // Safe behaviour: a window the host bridge gave no address keeps Base 0
    // and is not placed, so nothing below it is programmed from address 0;
    // its devices stay with decoding off.
    if (Window.Length == 0 || Window.Base == 0) {
      continue;
    }
    Status = AssignTypeWindow(Bridge, TypeIndex);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    // Safe behaviour: a dropped record keeps its decoding off and a dropped
    // bridge's subtree is not touched, so nothing the allocation gave up on
    // is switched on again.
    if (Child->Dropped) {
      continue;
    }
    Status = ProgramChild(Child);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Self->Programmed = 1;
  return Status;
}

EFI_STATUS AssignTypeWindow(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  if (TypeIndex < 1 || TypeIndex > 6) {
    return EFI_INVALID_PARAMETER;
  }
  PointerVector List = LoadVector(&Bridge->TypeList[TypeIndex]);
  if (List.Count == 0) {
    return EFI_SUCCESS;
  }
  const PciBarRecord &Window = Bridge->Window[TypeIndex - 1];
  UINT64 Address = Window.Base;
  UINT64 End = Window.Base + Window.Length;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < List.Count; I++) {
    auto *Record = static_cast<PciBarRecord *>(List.Items[I]);
    if (Address >= End) {
      return EFI_UNSUPPORTED;
    }
    Record->Base = Address;
    if (Record->Offset != PCI_BAR_FILLER_OFFSET) {
      Status = ProgramBarOrWindow(Record);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    Address += Record->Length;
  }
  return Status;
}

EFI_STATUS ProgramBarOrWindow(PciBarRecord *Bar)
{
  PciDeviceRecord *Owner = Bar->Owner;
  if (Owner->Kind == PCI_KIND_P2P_BRIDGE && Bar->Offset > PciReg::CARDBUS_CAP_PTR && Bar->Offset < PciReg::BRIDGE_EXPANSION_ROM) {
    return ProgramP2pWindow(Bar);
  }
  if (Owner->Kind == PCI_KIND_CARDBUS_BRIDGE && Bar->Offset > 0x10) {
    return ProgramCardBusWindow(Bar);
  }
  // Device BARs, bridge BARs, expansion ROMs and SR-IOV BARs: the register
  // width is what the BAR declares, whatever type the allocation gave it.
  if (Bar->BarType == PCI_BAR_MEM64 || Bar->BarType == PCI_BAR_PMEM64) {
    UINT64 Base = Bar->Base;
    return PciConfig64(Owner->RootBridgeIo, BarAddress(Bar), TRUE, &Base);
  }
  UINT32 Base = static_cast<UINT32>(Bar->Base);
  return PciConfig32(Owner->RootBridgeIo, BarAddress(Bar), TRUE, &Base);
}
