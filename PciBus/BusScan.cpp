// The bus scan: one record per function found, depth first below every
// bridge, bus numbers handed out as bridges are found, and the register
// routines for decode enables, bridge windows and bus numbers.
#include "PcieCap.h"
#include "PciConfigRegisters.h"

namespace {

// Devices at or above these sums cannot be placed in one address space.
constexpr UINT64 IO_SPACE_BUDGET = 0xFFFF;
constexpr UINT64 MEM32_SPACE_BUDGET = 0xFFFFFFFFULL;
// 0x8FFFFFFFF is one byte short of 36 GiB. Sums are compared with >=, so a single 32 GiB BAR still
// passes and a 64 GiB one does not.
constexpr UINT64 MEM64_SPACE_BUDGET = 0x8FFFFFFFFULL;

// The vector is grown and filled in a local copy, then stored back, so Count rises in the bridge
// only once the slot holds Child. On failure Child is not in the list and EnumerateBus discards
// it.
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

// Lengths are summed without wrapping: BARs whose sizes add up past 2^64
// must still count as over budget, not as small.
UINT64 SaturatingAdd(UINT64 A, UINT64 B)
{
  UINT64 Sum;
  // A saturated sum stays at ~0, since a further nonzero length overflows again. Two BARs of 2^63
  // would otherwise add up to 0.
  return __builtin_add_overflow(A, B, &Sum) ? ~0ULL : Sum;
}

// Sums the lengths per address space and compares them with the budgets. The range tests rely on
// the numeric order of the PCI_BAR_ types: I/O, then 32-bit memory, then 64-bit memory. Alignment
// gaps are not counted, so passing does not prove that the BARs fit.
BOOLEAN ExceedsAddressSpaces(const PciDeviceRecord *Record)
{
  UINT64 IoSum = 0;
  UINT64 Mem32Sum = 0;
  UINT64 Mem64Sum = 0;
  // Index 6 stands for the ROM BAR, which SizeRomBar types as 32-bit memory, so it counts against
  // that budget.
  for (UINTN I = 0; I < 7; I++) {
    const PciBarRecord &Bar = I < 6 ? Record->Bar[I] : Record->RomBar;
    UINT32 Type = Bar.Type;
    UINT64 Length = Bar.Length;
    if (Type < PCI_BAR_IO16 || Length == 0) {
      continue;
    }
    if (Type <= PCI_BAR_IO32) {
      IoSum = SaturatingAdd(IoSum, Length);
    } else if (Type <= PCI_BAR_PMEM32) {
      Mem32Sum = SaturatingAdd(Mem32Sum, Length);
    } else if (Type <= PCI_BAR_PMEM64) {
      Mem64Sum = SaturatingAdd(Mem64Sum, Length);
    }
  }
  return IoSum >= IO_SPACE_BUDGET || Mem32Sum >= MEM32_SPACE_BUDGET || Mem64Sum >= MEM64_SPACE_BUDGET;
}

// A function that keeps its record but never decodes: BARs and ROM BAR
// cleared, command register 0, and the record marked so that it gets
// neither resources nor protocols.
VOID DisableFunction(PciDeviceRecord *Record)
{
  UINT32 Zero = 0;
  if (Record->Kind == PCI_KIND_DEVICE || Record->Kind == PCI_KIND_HOST_FUNCTION) {
    // This loop also passes over 28h and 2Ch, which are not BARs but are read-only in a standard
    // device header.
    for (UINT8 Offset = PciReg::BAR0; Offset <= PciReg::EXPANSION_ROM; Offset += 4) {
      RecordConfig32(Record, Offset, TRUE, &Zero);
    }
  } else {
    // A bridge's BARs end at 14h; 18h onwards are its bus numbers and windows.
    RecordConfig32(Record, PciReg::BAR0, TRUE, &Zero);
    RecordConfig32(Record, PciReg::BAR0 + 4, TRUE, &Zero);
    RecordConfig32(Record, PciReg::BRIDGE_EXPANSION_ROM, TRUE, &Zero);
  }
  UINT16 Command = 0;
  RecordConfig16(Record, PciReg::COMMAND, TRUE, &Command);
  for (UINTN I = 0; I < 7; I++) {
    PciBarRecord &Bar = I < 6 ? Record->Bar[I] : Record->RomBar;
    // Type and length are both cleared, so code that tests either one finds no BAR.
    Bar.Type = PCI_BAR_NONE;
    Bar.BarType = PCI_BAR_NONE;
    Bar.Length = 0;
    Bar.Alignment = 0;
  }
  // ProbeOrDisable reports success for a disabled function too, so Installed is how the scan
  // routines learn of it: ScanBridgeFunction then assigns no buses, ScanDeviceFunction skips the
  // budget check.
  Record->Installed = 1;
  Record->Programmed = 1;
  Record->Probed = 1;
  Record->Enumerated = 1;
  Record->NoOptionRom = 1;
  Record->HasBarQuirk = 1;
}

// Marks a function that a scan hook has taken over. Installed is left alone, unlike in
// DisableFunction, so a claimed bridge still gets bus numbers and is scanned below.
VOID MarkClaimed(PciDeviceRecord *Record)
{
  Record->HookClaimed = 1;
  Record->Programmed = 1;
  Record->Probed = 1;
  Record->Enumerated = 1;
  Record->HasBarQuirk = 1;
}

// The probe answers EFI_UNSUPPORTED for a function whose registers cannot be
// described (a BAR of a reserved type, a 64-bit BAR without its upper half).
// Such a function is switched off and kept, so that one faulty device does
// not end the scan of everything else below the root bridge.
EFI_STATUS ProbeOrDisable(PciDeviceRecord *Record)
{
  EFI_STATUS Status = ProbeDevice(Record);
  if (Status == EFI_UNSUPPORTED) {
    DisableFunction(Record);
    return EFI_SUCCESS;
  }
  return Status;
}

// WalkCapabilities makes the capability record even when PcieSkipped is set, so the scan asks here
// instead of reading PcieCap directly. Null means either no capability or one to be ignored.
PcieCapRecord *PcieOf(const PciDeviceRecord *Record)
{
  if (Record->Settings.PcieSkipped) {
    return nullptr;
  }
  return static_cast<PcieCapRecord *>(Record->PcieCap);
}

// State of one bus scan, owned by EnumerateBus. It goes to the scan routines by pointer because
// EnableAriForwarding receives the addresses of MultiFunction and Ari, and a change there steers
// the loops still running.
struct ScanState {
  BOOLEAN MultiFunction;
  BOOLEAN Ari;
  PciDeviceRecord *Function0;
};

// Numbers a bridge depth first. With BusCursor 2 and BusLimit 10 it gets secondary bus 3 and, for
// the scan, length 8, so subordinate 10. If two more bridges turn up below, the cursor ends at 5
// and the range shrinks to length 3, subordinate 5.
EFI_STATUS NumberAndScanBridge(PciBridgeRecord *Child)
{
  PciDeviceRecord *Record = &Child->Device;
  Child->BusRange.Type = PCI_BAR_BUS;
  Child->BusRange.Offset = PciReg::SECONDARY_BUS;
  // BusCursor is the last bus handed out, so equality already means that none is left.
  if (gPciBus.BusCursor >= gPciBus.BusLimit) {
    // The root bridge's range is used up: the bridge gets no bus rather
    // than one of the next root bridge's, and nothing below it is scanned.
    Child->BusRange.Base = 0;
    Child->BusRange.Length = 0;
    UINT8 Zero = 0;
    EFI_STATUS Status = RecordConfig8(Record, PciReg::SECONDARY_BUS, TRUE, &Zero);
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig8(Record, PciReg::SUBORDINATE_BUS, TRUE, &Zero);
    }
    return Status;
  }
  gPciBus.BusCursor++;
  Child->BusRange.Base = gPciBus.BusCursor;
  // While the subtree is scanned the bridge forwards up to the range's last
  // bus inclusive, so a bridge handed that last bus still reaches it.
  Child->BusRange.Length = gPciBus.BusLimit - gPciBus.BusCursor + 1;
  if (gPciBus.BusCursor > gPciBus.MaxBus) {
    gPciBus.MaxBus = gPciBus.BusCursor;
  }
  EFI_STATUS Status = ProgramBusNumbers(Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A function with a bridge header but another base class keeps its one bus and is not descended
  // into.
  if (Record->BaseClass == 0x06) {
    Status = EnumerateBus(Child);
    // EFI_NOT_FOUND means an empty bus, which is normal for a bridge with nothing behind it.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      return Status;
    }
  }
  Child->BusRange.Length = gPciBus.BusCursor - Child->BusRange.Base + 1;
  if (gPciBus.BusCursor > gPciBus.MaxBus) {
    gPciBus.MaxBus = gPciBus.BusCursor;
  }
  // The primary and secondary numbers from ProgramBusNumbers still hold; the subordinate alone was
  // provisional.
  UINT8 Subordinate = gPciBus.BusCursor;
  return RecordConfig8(Record, PciReg::SUBORDINATE_BUS, TRUE, &Subordinate);
}

// Prepares, probes and numbers one bridge, scanning what lies below it on the way. The record
// joins the parent's list as the last step, so a bridge that fails earlier is not in that list
// when EnumerateBus discards it.
EFI_STATUS ScanBridgeFunction(PciBridgeRecord *Bridge, PciDeviceRecord *Record, ScanState *State)
{
  PciBridgeRecord *Child = AsBridge(Record);
  EFI_STATUS Status = MatchBoardRecords(Record);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    return Status;
  }
  BOOLEAN Disabled = FALSE;
  // A hook that succeeds replaces the window, decode and probe steps.
  if (!EFI_ERROR(CallPciHook(Record, PCI_HOOK_SCAN, reinterpret_cast<UINT64>(Record)))) {
    MarkClaimed(Record);
  } else {
    // A CardBus header has other registers at these offsets, so its windows are not touched here.
    if (Record->Kind == PCI_KIND_P2P_BRIDGE) {
      CloseBridgeWindows(Child);
    }
    // Sizing writes all ones to the BARs; with decoding on, the function would answer at those
    // addresses.
    Status = DisableDecode(Record, 2);
    if (!EFI_ERROR(Status)) {
      Status = ProbeOrDisable(Record);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Disabled = Record->Installed != 0;
  }

  // Read after the probe, which creates the capability record and merges PcieSkipped from the
  // parent.
  PcieCapRecord *Pcie = PcieOf(Record);
  if (Pcie != nullptr) {
    UINT8 Port = PciePortType(Pcie);
    if (Port != PCIE_PORT_ROOT && Port != PCIE_PORT_DOWNSTREAM && Port != PCIE_PORT_PCI_TO_PCIE) {
      Status = EnableAriForwarding(Record, &State->MultiFunction, &State->Ari);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  BuildRoutingEntries(Record);

  if (Disabled) {
    // A switched-off bridge forwards nothing: no buses, nothing scanned.
    Child->BusRange.Type = PCI_BAR_BUS;
    Child->BusRange.Offset = PciReg::SECONDARY_BUS;
  } else {
    Status = NumberAndScanBridge(Child);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  // Port setup comes after NumberAndScanBridge, when the functions below are already in the
  // bridge's child list.
  if (Pcie != nullptr && !Disabled) {
    UINT8 Port = PciePortType(Pcie);
    if (Port == PCIE_PORT_ROOT || Port == PCIE_PORT_DOWNSTREAM || Port == PCIE_PORT_PCI_TO_PCIE) {
      Status = InitPciePort(Child);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    } else if (Port == PCIE_PORT_UPSTREAM || Port == PCIE_PORT_PCIE_TO_PCI) {
      PointerVector Path = LoadVector(&gPciBus.PciePathList);
      if (EFI_ERROR(VectorReserve(&Path))) {
        return EFI_OUT_OF_RESOURCES;
      }
      // The list holds the record pointer itself. Since the subtree is scanned first, deeper ports
      // are entered before the ones above them.
      Path.Items[Path.Count++] = Record;
      StoreVector(&gPciBus.PciePathList, Path);
    }
  }
  Record->Enumerated = 1;
  return AppendChild(Bridge, Record);
}

EFI_STATUS ScanDeviceFunction(PciBridgeRecord *Bridge, PciDeviceRecord *Record, ScanState *State)
{
  // The kind is set before the steps below because DisableDecode leaves host functions alone:
  // class 06/00/00 keeps its decoding during the probe.
  if (Record->BaseClass == 0x06 && Record->SubClass == 0x00 && Record->ProgIf == 0x00) {
    Record->Kind = PCI_KIND_HOST_FUNCTION;
  }
  MatchBoardRecords(Record);
  // A claimed device is listed at once, without probe, routing entries or ARI.
  if (!EFI_ERROR(CallPciHook(Record, PCI_HOOK_SCAN, reinterpret_cast<UINT64>(Record)))) {
    MarkClaimed(Record);
    return AppendChild(Bridge, Record);
  }
  EFI_STATUS Status = DisableDecode(Record, 2);
  if (!EFI_ERROR(Status)) {
    Status = ProbeOrDisable(Record);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BuildRoutingEntries(Record);
  // The lengths are known only after the probe. A function it has already switched off needs no
  // second pass.
  if (Record->Installed == 0 && ExceedsAddressSpaces(Record)) {
    DisableFunction(Record);
  }
  if (PcieGen2Usable(Record) && IsPrimaryFunction(Record)) {
    Status = EnableAriForwarding(Record, &State->MultiFunction, &State->Ari);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Record->Enumerated = 1;
  return AppendChild(Bridge, Record);
}

// Functions the chipset hides from enumeration (absolute bus numbers).
BOOLEAN IsHiddenDevice(UINT8 Bus, UINT8 Device)
{
  // A match skips the whole device before any configuration access. Bus 1 is whichever bus the
  // scan gave that number, so the rule depends on the numbering order.
  return (Bus == 0 && (Device == 6 || Device == 7 || Device == 16)) || (Bus == 1 && Device == 10);
}

}  // namespace

// Scans the 32 devices of the bus in Bridge->BusRange.Base and recurses through ScanBridgeFunction
// and NumberAndScanBridge. The bridge must already forward to that bus. Returns EFI_NOT_FOUND when
// nothing answers. On an error the scan stops, and functions listed before it stay in the child
// list.
EFI_STATUS EnumerateBus(PciBridgeRecord *Bridge)
{
  ReportProgressCode(PCI_PROGRESS_BUS_SCAN);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Bridge->Device.RootBridgeIo;
  UINT8 Bus = static_cast<UINT8>(Bridge->BusRange.Base);
  EFI_STATUS Found = EFI_NOT_FOUND;
  ScanState State = {};

  for (UINT8 Device = 0; Device < 32; Device++) {
    // Under ARI device and function numbers form one function number, so
    // function 0's state carries over to the following devices.
    if (!State.Ari) {
      State.MultiFunction = FALSE;
      State.Function0 = nullptr;
    }
    if (IsHiddenDevice(Bus, Device)) {
      continue;
    }
    for (UINT8 Function = 0; Function < 8; Function++) {
      // Without a function 0 MultiFunction stays FALSE, so functions 1 to 7 are not tried unless
      // ARI carried the flag over.
      if (Function > 0 && !State.MultiFunction) {
        break;
      }
      UINT64 Address = EFI_PCI_ADDRESS(Bus, Device, Function, 0);
      UINT32 Ids = 0;
      // The ID register is read-only, so the write leaves it unchanged. A PCI Express function
      // takes its bus and device number from configuration writes addressed to it.
      EFI_STATUS Status = PciConfig32(Io, Address | PciReg::VENDOR_ID, TRUE, &Ids);
      if (!EFI_ERROR(Status)) {
        Status = PciConfig32(Io, Address | PciReg::VENDOR_ID, FALSE, &Ids);
      }
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // A device in a slot may still be starting up, so an empty first position gets a wait. Ids
      // goes by address and is tested again below.
      if (Ids == 0xFFFFFFFF && Device == 0 && Function == 0) {
        PcieCapRecord *Slot = PcieOf(&Bridge->Device);
        if (Slot != nullptr && (Slot->PcieCaps & PCIE_CAPS_SLOT_IMPLEMENTED) != 0) {
          WaitDeviceReady(Bridge, Address, &Ids);
        }
      }
      if (Ids == 0xFFFFFFFF || Ids == 0) {
        continue;
      }
      Found = EFI_SUCCESS;
      UINT8 Header = 0;
      UINT32 ClassRev = 0;
      Status = PciConfigAccess(Io, EfiPciWidthUint8, Address | PciReg::HEADER_TYPE, FALSE, &Header);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // Bit 7 of the header type marks a multi-function device: 81h is a bridge with further
      // functions. Under ARI the flag stays as it was.
      if (Function == 0 && !State.Ari) {
        State.MultiFunction = (Header & PciReg::HEADER_MULTI_FUNCTION) != 0;
      }
      Status = PciConfig32(Io, Address | PciReg::REVISION_ID, FALSE, &ClassRev);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      UINT8 Layout = Header & PciReg::HEADER_LAYOUT_MASK;
      if (Layout > PciReg::HEADER_LAYOUT_CARDBUS) {
        // A header layout nobody can interpret: the function is left with
        // its decoding off and without a record, and the scan goes on.
        UINT16 Off = 0;
        PciConfig16(Io, Address | PciReg::COMMAND, TRUE, &Off);
        continue;
      }

      // CardBus counts as a bridge here, so it gets the larger bridge record that AsBridge
      // expects.
      BOOLEAN IsBridge = Layout != PciReg::HEADER_LAYOUT_DEVICE;
      PciDeviceRecord *Record = NewDeviceRecord(IsBridge, &Address);
      if (Record == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Record->RootValue = Bridge->Device.RootValue;
      if (Layout == PciReg::HEADER_LAYOUT_CARDBUS) {
        Record->Kind = PCI_KIND_CARDBUS_BRIDGE;
      }
      // Under ARI function 0 of device 1 is really function 8 of the same device, so an ordinary
      // device there does not replace the first function 0.
      if (Function == 0 && State.MultiFunction && (IsBridge || !State.Ari)) {
        State.Function0 = Record;
      }
      Status = InitDeviceRecord(Record, &Bridge->Device, Ids, ClassRev, State.Function0);
      if (!EFI_ERROR(Status)) {
        Status = IsBridge ? ScanBridgeFunction(Bridge, Record, &State) : ScanDeviceFunction(Bridge, Record, &State);
      }
      if (EFI_ERROR(Status)) {
        // The shared pointer is cleared before the record it names is discarded.
        if (State.Function0 == Record) {
          State.Function0 = nullptr;
        }
        DiscardRecord(Record);
        return Status;
      }
    }
  }
  return Found;
}

// TRUE for a record with neither Function0 nor a Functions list, and for one that has both. A
// function that points to function 0 but has no list of its own gets FALSE, so ScanDeviceFunction
// does not enable ARI for it.
BOOLEAN IsPrimaryFunction(const PciDeviceRecord *Record)
{
  PointerVector Functions = LoadVector(&Record->Functions);
  if (Record->Function0 == nullptr) {
    return Functions.Capacity == 0 && Functions.Count == 0;
  }
  return Functions.Capacity != 0 || Functions.Count != 0;
}

// Kinds below PCI_KIND_P2P_BRIDGE succeed untouched, which relies on the numeric order of the
// kinds.
EFI_STATUS EnableRomDecode(PciDeviceRecord *Record)
{
  if (Record->Kind < PCI_KIND_P2P_BRIDGE) {
    return EFI_SUCCESS;
  }
  UINT16 Command = 0;
  EFI_STATUS Status = RecordConfig16(Record, PciReg::COMMAND, FALSE, &Command);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Command |= PciReg::COMMAND_MEMORY;
  if (Record->RomBar.Type != PCI_BAR_NONE) {
    UINT32 Rom = 0;
    Status = RecordConfig32(Record, Record->RomBar.Offset, FALSE, &Rom);
    if (!EFI_ERROR(Status)) {
      Rom |= PciReg::ROM_ENABLE;
      Status = RecordConfig32(Record, Record->RomBar.Offset, TRUE, &Rom);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The command register last: the ROM decodes only once its BAR is enabled.
  return RecordConfig16(Record, PciReg::COMMAND, TRUE, &Command);
}

// Mode picks what is cleared. A command of 0007h becomes 0004h in mode 2 (I/O and memory), 0005h
// in mode 3 (memory and the ROM enable bit) and 0 in mode 4 (bus mastering too). Other modes
// succeed without a write.
EFI_STATUS DisableDecode(PciDeviceRecord *Record, UINT8 Mode)
{
  if (Record->Kind == PCI_KIND_HOST_FUNCTION) {
    return EFI_SUCCESS;
  }
  UINT16 Command = 0;
  EFI_STATUS Status = RecordConfig16(Record, PciReg::COMMAND, FALSE, &Command);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  switch (Mode) {
    case 2:
      Command &= static_cast<UINT16>(~(PciReg::COMMAND_IO | PciReg::COMMAND_MEMORY));
      break;
    case 3:
      Command &= static_cast<UINT16>(~PciReg::COMMAND_MEMORY);
      if (Record->RomBar.Type != PCI_BAR_NONE) {
        UINT32 Rom = 0;
        Status = RecordConfig32(Record, Record->RomBar.Offset, FALSE, &Rom);
        if (!EFI_ERROR(Status)) {
          Rom &= ~PciReg::ROM_ENABLE;
          Status = RecordConfig32(Record, Record->RomBar.Offset, TRUE, &Rom);
        }
        if (EFI_ERROR(Status)) {
          return Status;
        }
      }
      break;
    case 4:
      Command &= static_cast<UINT16>(~(PciReg::COMMAND_IO | PciReg::COMMAND_MEMORY | PciReg::COMMAND_BUS_MASTER));
      break;
    default:
      return EFI_SUCCESS;
  }
  return RecordConfig16(Record, PciReg::COMMAND, TRUE, &Command);
}

// Base 2000h with length 1000h gives End 2FFFh, so base byte 20h and limit byte 2Fh; bits 16 and
// up go to the upper registers. Base and Length must not both be 0, or End wraps to all ones.
EFI_STATUS ProgramBridgeIoWindow(PciBridgeRecord *Bridge, UINT64 Base, UINT64 Length)
{
  PciDeviceRecord *R = &Bridge->Device;
  UINT64 End = Base + Length - 1;
  UINT8 BaseLow = static_cast<UINT8>(Base >> 8);
  UINT16 BaseHigh = static_cast<UINT16>(Base >> 16);
  UINT8 LimitLow = static_cast<UINT8>(End >> 8);
  UINT16 LimitHigh = static_cast<UINT16>(End >> 16);
  EFI_STATUS Status = RecordConfig8(R, PciReg::IO_BASE, TRUE, &BaseLow);
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig16(R, PciReg::IO_BASE_UPPER, TRUE, &BaseHigh);
  }
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig8(R, PciReg::IO_LIMIT, TRUE, &LimitLow);
  }
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig16(R, PciReg::IO_LIMIT_UPPER, TRUE, &LimitHigh);
  }
  return Status;
}

// Same scheme in 1 MiB steps. Base 180000000h with length 10000000h gives End 18FFFFFFFh: low
// halves 8000h and 8FFFh, upper halves 1 and 1.
EFI_STATUS ProgramBridgePmemWindow(PciBridgeRecord *Bridge, UINT64 Base, UINT64 Length)
{
  PciDeviceRecord *R = &Bridge->Device;
  UINT64 End = Base + Length - 1;
  UINT16 BaseLow = static_cast<UINT16>(Base >> 16);
  UINT16 LimitLow = static_cast<UINT16>(End >> 16);
  UINT32 BaseHigh = static_cast<UINT32>(Base >> 32);
  UINT32 LimitHigh = static_cast<UINT32>(End >> 32);
  EFI_STATUS Status = RecordConfig16(R, PciReg::PMEM_BASE, TRUE, &BaseLow);
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig16(R, PciReg::PMEM_LIMIT, TRUE, &LimitLow);
  }
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig32(R, PciReg::PMEM_BASE_UPPER, TRUE, &BaseHigh);
  }
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig32(R, PciReg::PMEM_LIMIT_UPPER, TRUE, &LimitHigh);
  }
  return Status;
}

VOID CloseBridgeWindows(PciBridgeRecord *Bridge)
{
  PciDeviceRecord *R = &Bridge->Device;
  // Base above limit closes each window.
  UINT16 Io = 0x00FF;
  UINT32 IoUpper = 0x000000FF;
  UINT32 Memory = 0x0000FFFF;
  UINT32 Pmem = 0x0000FFFF;
  UINT32 Zero = 0;
  if (EFI_ERROR(RecordConfig16(R, PciReg::IO_BASE, TRUE, &Io)) || EFI_ERROR(RecordConfig32(R, PciReg::IO_BASE_UPPER, TRUE, &IoUpper)) ||
      EFI_ERROR(RecordConfig32(R, PciReg::MEMORY_BASE, TRUE, &Memory)) ||
      EFI_ERROR(RecordConfig32(R, PciReg::PMEM_BASE, TRUE, &Pmem)) ||
      EFI_ERROR(RecordConfig32(R, PciReg::PMEM_BASE_UPPER, TRUE, &Zero))) {
    return;
  }
  RecordConfig32(R, PciReg::PMEM_LIMIT_UPPER, TRUE, &Zero);
}

EFI_STATUS ProgramBusNumbers(PciBridgeRecord *Bridge)
{
  PciDeviceRecord *R = &Bridge->Device;
  // The bus sits in bits 24 to 31 of Address. Base 3 with length 8 yields secondary 3 and
  // subordinate 10.
  UINT8 Primary = static_cast<UINT8>(R->Address >> 24);
  UINT8 Secondary = static_cast<UINT8>(Bridge->BusRange.Base);
  UINT8 Subordinate = static_cast<UINT8>(Bridge->BusRange.Base + Bridge->BusRange.Length - 1);
  EFI_STATUS Status = RecordConfig8(R, PciReg::PRIMARY_BUS, TRUE, &Primary);
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig8(R, PciReg::SECONDARY_BUS, TRUE, &Secondary);
  }
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig8(R, PciReg::SUBORDINATE_BUS, TRUE, &Subordinate);
  }
  return Status;
}

// Writes the stored ranges again for the PCI-to-PCI bridges below Bridge; Bridge itself is left to
// the caller. A parent comes before its children, because accesses to a lower bridge must first be
// forwarded by the upper one.
EFI_STATUS ProgramSubtreeBusNumbers(PciBridgeRecord *Bridge)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    if (Child->Kind != PCI_KIND_P2P_BRIDGE) {
      continue;
    }
    EFI_STATUS Status = ProgramBusNumbers(AsBridge(Child));
    if (!EFI_ERROR(Status)) {
      Status = ProgramSubtreeBusNumbers(AsBridge(Child));
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
