// The probe of one function before anything is assigned to it: the host
// bridge and platform see it first, then its supported attributes, its
// capabilities, latency timers, and the sizes of its BARs and ROM.
#include "PcieCap.h"
#include "PciConfigRegisters.h"

namespace {

// The FALSE case matters as much as TRUE: Supported starts with bits taken from the parent, and
// those the function lacks must be removed.
VOID SetAttribute(UINT64 *Attributes, UINT64 Bits, BOOLEAN On)
{
  *Attributes = On ? (*Attributes | Bits) : (*Attributes & ~Bits);
}

// Restores the TPL on every return of the attribute probe.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL Tpl) : Old_(LibBootServices->RaiseTPL(Tpl)) {}
  ~TplGuard() { LibBootServices->RestoreTPL(Old_); }
  // A copy would restore the TPL a second time, so copying is ruled out.
  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;

 private:
  EFI_TPL Old_;
};

// IDE: the legacy ports of each channel belong to one controller per host
// bridge; a later controller in compatibility mode is moved to native mode.
EFI_STATUS ClaimIdeChannels(PciDeviceRecord *Record, UINT64 *Supported, UINT64 *Current)
{
  *Supported |= EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO | EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO;
  // Programming-interface bit 7 says that the IDE controller can be a bus master.
  if ((Record->ProgIf & 0x80) != 0) {
    *Supported |= EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  }
  PciHostRecord *Host = Record->Host;
  UINT8 ProgIf = Record->ProgIf;
  BOOLEAN Switch = FALSE;
  // Bit 0 clear means that the primary channel is in compatibility mode and uses the legacy ports.
  // The first such controller becomes the owner in the host record; a second one with ProgIf 80h
  // ends up with 85h, both channels native.
  if ((ProgIf & 0x01) == 0) {
    if (Host->IdePrimaryOwner == nullptr) {
      Host->IdePrimaryOwner = Record;
      *Current |= EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO;
    } else {
      ProgIf |= 0x01;
      Switch = TRUE;
    }
  }
  // Bit 2 is the same flag for the secondary channel, which is claimed separately, so the two
  // channels may have different owners.
  if ((ProgIf & 0x04) == 0) {
    if (Host->IdeSecondaryOwner == nullptr) {
      Host->IdeSecondaryOwner = Record;
      *Current |= EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO;
    } else {
      ProgIf |= 0x04;
      Switch = TRUE;
    }
  }
  if (!Switch) {
    return EFI_SUCCESS;
  }
  // Both channel changes go out in one call. A controller that obtained its channels, or was
  // native already, returned above without a mode change.
  return SetIdeMode(Record, FALSE, FALSE, &ProgIf);
}

// Which cache-line sizes the register keeps.  Returns FALSE when the device
// cannot take the platform's line; a device that takes only a smaller
// power of two lowers the line for everyone probed after it.
BOOLEAN CacheLineSupported(UINT8 Kept)
{
  // Kept is what the register held after FFh was written. With a line of 16, FFh passes and
  // changes nothing. If 08h is kept, bit 16 is missing, M goes from 16 to 8 and the platform line
  // becomes 8.
  UINT8 Line = gPciBus.CacheLineDwords;
  // Without a platform line there is nothing the register could be set to.
  if (Line == 0 || Kept == 0 || (Kept & static_cast<UINT8>(Line - 1)) == 0) {
    return FALSE;
  }
  if ((Kept & Line) == 0) {
    UINT8 M = Line;
    // M halves each round, so the search ends within eight steps.
    while (M != 0 && (M & Kept) == 0) {
      M >>= 1;
    }
    if (M != 0 && M < Line) {
      gPciBus.CacheLineDwords = M;
    }
  }
  return TRUE;
}

// One BAR register at Offset; Width receives 4 or 8.  Last is the offset of
// the last BAR register the header has.
EFI_STATUS SizeBar(PciDeviceRecord *Record, PciBarRecord *Bar, UINT8 Offset, UINT8 Last, UINT8 *Width)
{
  UINT32 Value = 0;
  EFI_STATUS Status = RecordConfig32(Record, Offset, FALSE, &Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Width = 4;
  UINT32 Type;
  // Bit 0 marks an I/O BAR. Whether it decodes 16 or 32 bits shows only in the size mask, so the
  // type is provisional until then.
  if ((Value & PciReg::BAR_IO) != 0) {
    Type = PCI_BAR_IO_SIZING;
  } else {
    // Bits 1 and 2 give the address width and bit 3 marks prefetchable memory. The remaining codes
    // are reserved, and the EFI_UNSUPPORTED they cause makes ProbeOrDisable switch the function
    // off.
    switch (Value & PciReg::BAR_MEMORY_TYPE_MASK) {
      case 0x0:
        Type = PCI_BAR_MEM32;
        break;
      case 0x8:
        Type = PCI_BAR_PMEM32;
        break;
      case 0x4:
        Type = PCI_BAR_MEM64;
        *Width = 8;
        break;
      case 0xC:
        Type = PCI_BAR_PMEM64;
        *Width = 8;
        break;
      default:
        return EFI_UNSUPPORTED;
    }
  }
  // A 64-bit BAR in the last register has no upper half inside the BAR
  // area: sizing it would write all ones into the register after it (28h on
  // a device, the bus numbers on a bridge).  The device is not describable.
  if (*Width == 8 && Offset >= Last) {
    return EFI_UNSUPPORTED;
  }
  Bar->Type = Type;
  Bar->BarType = Type;
  Bar->Offset = Offset;

  BOOLEAN Present = TRUE;
  if (*Width == 4) {
    // Sizing overwrites the register, so the original value is kept for writing back.
    UINT32 Saved = Value;
    UINT32 AllOnes = 0xFFFFFFFF;
    UINT32 Size = 0;
    Status = RecordConfig32(Record, Offset, TRUE, &AllOnes);
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig32(Record, Offset, FALSE, &Size);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Type == PCI_BAR_IO_SIZING) {
      Size &= 0xFFFFFFFC;
      // A 16-bit I/O BAR reads back zeros in its upper half. FFE0h is widened to FFFFFFE0h, giving
      // alignment 1Fh and length 20h; without the fill the inverted mask would look almost 4 GiB
      // large.
      if (Size != 0 && (Size >> 16) == 0) {
        Bar->Type = Bar->BarType = PCI_BAR_IO16;
        Size |= 0xFFFF0000;
      } else if (Size != 0) {
        Bar->Type = Bar->BarType = PCI_BAR_IO32;
      }
    } else {
      Size &= 0xFFFFFFF0;
    }
    Present = Size != 0;
    if (Present) {
      // Alignment is held as a mask, length minus one: FFF00000h gives FFFFFh and a length of
      // 100000h. The quirk runs between the two steps because the length is derived from the
      // alignment it may have changed.
      Bar->Alignment = static_cast<UINT32>(~Size);
      if (Record->HasBarQuirk) {
        ApplyBarQuirk(Bar);
      }
      Bar->Length = Bar->Alignment + 1;
      // Smaller I/O BARs are rounded up: one with 8 ports is recorded with length 16 and mask 15.
      if ((Bar->Type == PCI_BAR_IO16 || Bar->Type == PCI_BAR_IO32) && Bar->Length < 16) {
        Bar->Length = 16;
        Bar->Alignment = 15;
      }
      // Written back whether or not a quirk removed the BAR.
      Status = RecordConfig32(Record, Offset, TRUE, &Saved);
    }
  } else {
    UINT64 Saved = 0;
    UINT64 AllOnes = ~0ULL;
    UINT64 Size = 0;
    Status = RecordConfig64(Record, Offset, FALSE, &Saved);
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig64(Record, Offset, TRUE, &AllOnes);
    }
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig64(Record, Offset, FALSE, &Size);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The low four bits are type flags, not address bits.
    Size &= ~0xFULL;
    Present = Size != 0;
    if (Present) {
      // Subtracting 2 turns MEM64 into MEM32 and PMEM64 into PMEM32, which relies on the order of
      // the types. BarType keeps the 64-bit kind and Width stays 8, since the BAR still takes up
      // two registers. A mask of FFFF0000h is filled above and yields length 10000h.
      if (Size <= 0xFFFFFFFFULL) {
        // Only 32 address bits decode: a 32-bit BAR of the same kind.
        Bar->Type -= 2;
        Size |= 0xFFFFFFFF00000000ULL;
      }
      Bar->Alignment = ~Size;
      if (Record->HasBarQuirk) {
        ApplyBarQuirk(Bar);
      }
      Bar->Length = Bar->Alignment + 1;
      Status = RecordConfig64(Record, Offset, TRUE, &Saved);
    }
  }
  if (!Present) {
    Bar->Type = PCI_BAR_NONE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A quirk can remove a BAR by setting its type to PCI_BAR_NONE. The register has its old value
  // back by now, so clearing the record is enough.
  if (Bar->Type == PCI_BAR_NONE) {
    Bar->Length = 0;
    Bar->Alignment = 0;
    return EFI_SUCCESS;
  }
  // Memory BARs take at least one 4 KiB page: a 256-byte BAR becomes length 1000h with mask FFFh,
  // so a neighbour need not share its page.
  if (Bar->Type >= PCI_BAR_MEM32 && Bar->Type <= PCI_BAR_PMEM64 && Bar->Length < 0x1000) {
    Bar->Length = 0x1000;
    Bar->Alignment = 0xFFF;
  }
  // Type alone is narrowed, so the BAR is placed below 4 GiB while BarType still tells how wide
  // the register is. ProbeDevice merges the parent's Force32BitBars before it sizes the BARs.
  if ((gPciBus.HostAttributes & EFI_PCI_HOST_BRIDGE_MEM64_DECODE) != 0 && Record->Settings.Force32BitBars) {
    if (Bar->Type == PCI_BAR_PMEM64) {
      Bar->Type = PCI_BAR_PMEM32;
    } else if (Bar->Type == PCI_BAR_MEM64) {
      Bar->Type = PCI_BAR_MEM32;
    }
  }
  return EFI_SUCCESS;
}

// Sizes the BARs the header type has: two on a PCI-to-PCI bridge, one on CardBus, six on a device.
// Other kinds succeed with nothing done.
EFI_STATUS SizeBars(PciDeviceRecord *Record)
{
  UINTN Count;
  switch (Record->Kind) {
    case PCI_KIND_P2P_BRIDGE:
      Count = 2;
      break;
    case PCI_KIND_CARDBUS_BRIDGE:
      Count = 1;
      break;
    case PCI_KIND_HOST_FUNCTION:
    case PCI_KIND_DEVICE:
      Count = 6;
      break;
    default:
      return EFI_SUCCESS;
  }
  // Offset of the last BAR register: 24h for six BARs, 14h for two, 10h for one.
  UINT8 Last = static_cast<UINT8>(PciReg::BAR0 + 4 * (Count - 1));
  UINT8 Offset = PciReg::BAR0;
  for (UINTN I = 0; I < Count; I++) {
    UINT8 Width = 4;
    EFI_STATUS Status = SizeBar(Record, &Record->Bar[I], Offset, Last, &Width);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A 64-bit BAR uses two registers, so one record fewer is needed. Three of them bring Count
    // from 6 to 3 and fill records 0 to 2 from offsets 10h, 18h and 20h. A record's index is
    // therefore not its register number; use Bar.Offset for that.
    if (Width == 8) {
      Count--;
    }
    Offset = static_cast<UINT8>(Offset + Width);
  }
  return EFI_SUCCESS;
}

}  // namespace

// Announces the function to the host bridge's resource allocation protocol, with the platform
// protocol, if there is one, called before and after. Without a host record or that protocol
// nothing is called and the result is success.
EFI_STATUS CallPreprocessController(PciDeviceRecord *Record)
{
  PciDeviceRecord *Root = Record;
  // The protocols want the root bridge's handle, found by climbing the parents; it stays null if
  // no root bridge is reached.
  while (Root != nullptr && Root->Kind != PCI_KIND_ROOT_BRIDGE) {
    Root = Root->Parent;
  }
  EFI_HANDLE RootHandle = Root != nullptr ? Root->Handle : nullptr;
  PciHostRecord *Host = Record->Host;
  if (Host == nullptr || Host->ResAlloc == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase =
      Record->Kind == PCI_KIND_P2P_BRIDGE ? EfiPciBeforeChildBusEnumeration : EfiPciBeforeResourceCollection;
  EFI_PCI_CONFIGURATION_ADDRESS Address;
  UINT64 Raw = Record->Address;
  // The protocol structure has the layout of a configuration address: register, function, device
  // and bus from the low byte up. ProbeDevice has cleared the register byte by now.
  PciCopy(&Address, &Raw, sizeof(Address));
  EFI_STATUS Status = EFI_SUCCESS;
  if (Host->Platform != nullptr) {
    Host->Platform->PlatformPrepController(Host->Platform, Host->HostHandle, RootHandle, Address, Phase, ChipsetEntry);
  }
  Status = Host->ResAlloc->PreprocessController(Host->ResAlloc, RootHandle, Address, Phase);
  if (Host->Platform != nullptr) {
    // With a platform protocol present, the status of this exit call is the one returned.
    Status = Host->Platform->PlatformPrepController(Host->Platform, Host->HostHandle, RootHandle, Address, Phase,
                                                    ChipsetExit);
  }
  return Status;
}

// Finds the supported attributes by writing probe values and keeping the bits that stick. The work
// is done on local copies, so a failed register access leaves the record's attribute fields as
// they were.
EFI_STATUS ProbeSupportedAttributes(PciDeviceRecord *Record)
{
  // The attribute fields sit at unaligned offsets: work on copies.
  UINT64 Supported = Record->SupportedAttributes;
  UINT64 Current = Record->Attributes;
  // Start from what the parent supports; the tests below then set or clear the bits they can
  // decide.
  if (Record->Parent != nullptr) {
    Supported |= Record->Parent->SupportedAttributes;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  {
    // No timer callback may reach the device while its command and bridge
    // control registers hold probe values.
    TplGuard Guard(TPL_HIGH_LEVEL);
    UINT16 CacheLat = 0;
    Status = RecordConfig16(Record, PciReg::CACHE_LINE_SIZE, FALSE, &CacheLat);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if ((CacheLat >> 8) == 0) {
      UINT16 Value = 0x2000;
      Status = RecordConfig16(Record, PciReg::CACHE_LINE_SIZE, TRUE, &Value);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // Bits the function does not implement read back as 0 in P. The saved command is restored
    // right after, before P is judged.
    UINT16 SavedCommand = 0;
    UINT16 Probe = PciReg::COMMAND_PROBE;
    UINT16 P = 0;
    Status = RecordConfig16(Record, PciReg::COMMAND, FALSE, &SavedCommand);
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig16(Record, PciReg::COMMAND, TRUE, &Probe);
    }
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig16(Record, PciReg::COMMAND, FALSE, &P);
    }
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig16(Record, PciReg::COMMAND, TRUE, &SavedCommand);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // B remains 0 for anything but a PCI-to-PCI bridge, the one kind whose branch below uses it.
    UINT16 B = 0;
    if (Record->Kind == PCI_KIND_P2P_BRIDGE) {
      UINT8 Latency = 0x20;
      UINT16 SavedControl = 0;
      UINT16 ProbeControl = PciReg::BRIDGE_CONTROL_PROBE;
      Status = RecordConfig8(Record, PciReg::SECONDARY_LATENCY_TIMER, TRUE, &Latency);
      if (!EFI_ERROR(Status)) {
        Status = RecordConfig16(Record, PciReg::BRIDGE_CONTROL, FALSE, &SavedControl);
      }
      if (!EFI_ERROR(Status)) {
        Status = RecordConfig16(Record, PciReg::BRIDGE_CONTROL, TRUE, &ProbeControl);
      }
      if (!EFI_ERROR(Status)) {
        Status = RecordConfig16(Record, PciReg::BRIDGE_CONTROL, FALSE, &B);
      }
      if (!EFI_ERROR(Status)) {
        Status = RecordConfig16(Record, PciReg::BRIDGE_CONTROL, TRUE, &SavedControl);
      }
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // P of 0006h means memory and bus mastering without I/O, so the I/O attribute is cleared even
    // if the parent has it.
    SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_IO, (P & 0x01) != 0);
    SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_MEMORY, (P & 0x02) != 0);
    SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, (P & 0x04) != 0);
    SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO, (P & 0x20) != 0);

    Supported |= PCI_ATTRIBUTE_CACHE_LINE_SETTABLE;
    // All ones shows which size bits the register can hold; CacheLineSupported judges the result.
    UINT8 AllOnes = 0xFF;
    UINT8 Kept = 0;
    Status = RecordConfig8(Record, PciReg::CACHE_LINE_SIZE, TRUE, &AllOnes);
    if (!EFI_ERROR(Status)) {
      Status = RecordConfig8(Record, PciReg::CACHE_LINE_SIZE, FALSE, &Kept);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!CacheLineSupported(Kept)) {
      Supported &= ~PCI_ATTRIBUTE_CACHE_LINE_SETTABLE;
    }
    // The register is left at 0, so the FFh test value does not remain as a line size.
    UINT8 Zero = 0;
    Status = RecordConfig8(Record, PciReg::CACHE_LINE_SIZE, TRUE, &Zero);
    if (EFI_ERROR(Status)) {
      return Status;
    }

    constexpr UINT64 VGA_RANGES = EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO;
    if (Record->Kind == PCI_KIND_P2P_BRIDGE) {
      SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_ISA_IO, (B & 0x04) != 0);
      // Bridge control bit 3 forwards the VGA ranges. For a bridge it also replaces the palette
      // answer taken from the command register above.
      SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO | VGA_RANGES, (B & 0x08) != 0);
      SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 | EFI_PCI_IO_ATTRIBUTE_VGA_IO_16,
                   (B & 0x10) != 0);
      // The IDE controller may sit behind the bridge, so the bridge offers the legacy IDE ranges
      // itself.
      Supported |= EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO | EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO;
    } else if (Record->BaseClass == 0x00) {
      // Class 00/01 is a VGA device from before class codes were defined.
      SetAttribute(&Supported, VGA_RANGES, Record->SubClass == 0x01);
    } else if (Record->BaseClass == 0x01) {
      if (Record->SubClass == 0x01) {
        // The one branch that can change Current: a channel claimed here is recorded as already
        // enabled.
        Status = ClaimIdeChannels(Record, &Supported, &Current);
      } else {
        Supported &= ~(EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO | EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO);
      }
    } else if (Record->BaseClass == 0x03) {
      SetAttribute(&Supported, VGA_RANGES, Record->SubClass == 0x00);
      SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO, Record->SubClass == 0x80);
    }
    // ISA ranges are I/O ranges, so they depend on I/O decoding.
    SetAttribute(&Supported, EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO | EFI_PCI_IO_ATTRIBUTE_ISA_IO,
                 (Supported & EFI_PCI_IO_ATTRIBUTE_IO) != 0);
  }
  // If ClaimIdeChannels fails, both fields are still stored and its status goes to the caller.
  Record->SupportedAttributes = Supported;
  Record->Attributes = Current;
  return Status;
}

EFI_STATUS SizeRomBar(PciDeviceRecord *Record)
{
  UINT8 Offset;
  // The ROM register sits at a different offset in a bridge header, and a CardBus header has none.
  if (Record->Kind == PCI_KIND_P2P_BRIDGE) {
    Offset = PciReg::BRIDGE_EXPANSION_ROM;
  } else if (Record->Kind == PCI_KIND_HOST_FUNCTION || Record->Kind == PCI_KIND_DEVICE) {
    Offset = PciReg::EXPANSION_ROM;
  } else {
    return EFI_SUCCESS;
  }
  PciBarRecord *Rom = &Record->RomBar;
  Rom->Offset = Offset;
  UINT32 Saved = 0;
  // Bit 0 is the ROM enable bit. Leaving it out of the probe value keeps the ROM from decoding
  // while the register holds a test address.
  UINT32 Probe = 0xFFFFFFFE;
  UINT32 V = 0;
  EFI_STATUS Status = RecordConfig32(Record, Offset, FALSE, &Saved);
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig32(Record, Offset, TRUE, &Probe);
  }
  if (!EFI_ERROR(Status)) {
    Status = RecordConfig32(Record, Offset, FALSE, &V);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  V &= 0xFFFFFFFE;
  // Neither no bits nor all bits describes a size, so the function counts as having no ROM and the
  // type is left unset.
  if (V == 0 || V == 0xFFFFFFFE) {
    return Status;
  }
  Rom->Type = PCI_BAR_MEM32;
  // A readback of FFFF0000h gives mask FFFFh and length 10000h.
  Rom->Alignment = static_cast<UINT32>(~V);
  Rom->Length = static_cast<UINT32>(~V + 1);
  if (Record->HasBarQuirk) {
    ApplyBarQuirk(Rom);
  }
  if (Rom->Type != PCI_BAR_NONE) {
    Status = RecordConfig32(Record, Offset, TRUE, &Saved);
  }
  return Status;
}

// The order matters: the host bridge is told first, the capability walk supplies the offsets and
// records used next, and hooks and inherited settings are in place before latency and BAR sizing
// depend on them. Expects decoding to be off already. EFI_UNSUPPORTED makes ProbeOrDisable disable
// the function; other errors end the scan.
EFI_STATUS ProbeDevice(PciDeviceRecord *Record)
{
  // Register offsets are combined with Address later, so its register byte must be 0.
  Record->Address &= 0xFFFFFF00ULL;
  // On x86, FFh in the interrupt line register means that no line is connected.
  UINT8 Line = 0xFF;
  EFI_STATUS Status = RecordConfig8(Record, PciReg::INTERRUPT_LINE, TRUE, &Line);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = CallPreprocessController(Record);
  if (!EFI_ERROR(Status)) {
    Status = ProbeSupportedAttributes(Record);
  }
  if (!EFI_ERROR(Status)) {
    Status = WalkCapabilities(Record);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 PmCap = Record->PmCapOffset;
  if (PmCap != 0) {
    // Selects power state D0 and clears a pending PME status, which is cleared by writing a 1. The
    // result is not checked.
    UINT16 Pmcsr = PciReg::PM_CSR_PME_STATUS_D0;
    RecordConfig16(Record, static_cast<UINT8>(PmCap + PciReg::PM_CSR_OFFSET), TRUE, &Pmcsr);
  }
  auto *Pcie = static_cast<PcieCapRecord *>(Record->PcieCap);
  if (!Record->Settings.PcieSkipped && Pcie != nullptr) {
    UINT8 Sriov = gPciBus.Flags != nullptr ? gPciBus.Flags->SriovSupport : 0;
    // The bus cursor goes by address, so buses taken there come out of the same count
    // NumberAndScanBridge continues from.
    Status = InitPcieCap(Record, &gPciBus.BusCursor, Sriov);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (PcieGen2Usable(Record) && Pcie->Gen2 != nullptr && gPciBus.Settings != nullptr) {
      const UINT8 *Settings = reinterpret_cast<const UINT8 *>(gPciBus.Settings);
      // These are byte offsets into the settings block, and the two pieces adjoin: 21 + 8 = 29.
      // KeepPcieCap takes its pieces from 9 and 17, so a change of layout must be made in both
      // places.
      PciCopy(Pcie->Gen2->Settings, Settings + 21, 8);
      PciCopy(Pcie->Gen2->MoreSettings, Settings + 29, 4);
    }
  }
  CallPciHook(Record, PCI_HOOK_PROBE, reinterpret_cast<UINT64>(Record));

  if (Record->Parent != nullptr) {
    // A flag set on a bridge spreads through its subtree, since a parent is probed before its
    // children and they OR its flags into their own. A child cannot clear an inherited flag.
    const PciRecordSettings &Up = Record->Parent->Settings;
    Record->Settings.Force32BitBars |= Up.Force32BitBars;
    Record->Settings.PcieSkipped |= Up.PcieSkipped;
    Record->Settings.NoPcieGen2 |= Up.NoPcieGen2;
    Record->Settings.SpareFlag |= Up.SpareFlag;
  }
  BOOLEAN BridgeKind = Record->Kind == PCI_KIND_P2P_BRIDGE || Record->Kind == PCI_KIND_CARDBUS_BRIDGE;
  // Replaces the default latency that ProbeSupportedAttributes may have written.
  UINT8 Latency = Record->Settings.LatencyTimer;
  RecordConfig8(Record, PciReg::LATENCY_TIMER, TRUE, &Latency);
  if (BridgeKind) {
    RecordConfig8(Record, PciReg::SECONDARY_LATENCY_TIMER, TRUE, &Latency);
  }
  // Written after the conventional value, so on a PCI-X function this timer is the one that stays.
  if (Record->PcixCap != nullptr) {
    UINT8 PcixLatency = Record->Settings.PcixLatencyTimer;
    RecordConfig8(Record, PciReg::LATENCY_TIMER, TRUE, &PcixLatency);
    if (BridgeKind) {
      RecordConfig8(Record, PciReg::SECONDARY_LATENCY_TIMER, TRUE, &PcixLatency);
    }
  }
  // Must be known before sizing: SizeBars and SizeRomBar call ApplyBarQuirk only when this flag is
  // set.
  Record->HasBarQuirk = FindBarQuirk(Record, nullptr, 0) != nullptr ? 1 : 0;

  Status = SizeBars(Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Record->Kind == PCI_KIND_CARDBUS_BRIDGE) {
    UINT16 Control = 0;
    Status = RecordConfig16(Record, PciReg::BRIDGE_CONTROL, FALSE, &Control);
    if (!EFI_ERROR(Status)) {
      // Clears the prefetch bits of the CardBus memory windows and keeps the other bridge control
      // bits.
      Control &= static_cast<UINT16>(~PciReg::CARDBUS_PREFETCH_MASK);
      Status = RecordConfig16(Record, PciReg::BRIDGE_CONTROL, TRUE, &Control);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Status = SizeRomBar(Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = CallPciHook(Record, PCI_HOOK_PROBE_END, reinterpret_cast<UINT64>(Record));
  // Must not reach the caller: ProbeOrDisable would take EFI_UNSUPPORTED from the hook call for an
  // undescribable function and switch it off.
  if (Status == EFI_UNSUPPORTED) {
    Status = EFI_SUCCESS;
  }
  Record->Probed = 1;
  return Status;
}
