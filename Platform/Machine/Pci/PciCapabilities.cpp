/*
 * Turns capability and BAR descriptions into register values and write masks in a function's
 * configuration space. BuildCapabilities walks the list twice, first for the standard capabilities
 * and then for the extended ones, because the second pass depends on where the first put the PCI
 * Express structure. For each entry it checks that the size fits, calls the builder for the body
 * and links the entry to the one before it. The builders write the body only and leave ID and next
 * pointer to the caller. A throw leaves the function partly built, so it must not be used
 * afterwards.
 */
#include "Pci/PciCapabilities.h"

#include <stdexcept>

namespace Machine {

using namespace Pci;

// The mask alone makes BAR sizing work: address bits below the size are not writable and read 0.
// For 4 KiB of 32-bit memory the mask is FFFFF000h, so software that writes all ones reads the
// size back from the lowest writable bit. Size must be a power of two, or the mask gets holes.
void DefinePciBar(PciFunction &F, uint16_t Offset, const PciBarDesc &Bar)
{
  switch (Bar.Kind) {
    case PciBarKind::None:
      return;
    case PciBarKind::Io:
      F.Poke(Offset, 4, PCI_BASE_ADDRESS_SPACE_IO);
      F.SetMasks(Offset, 4, static_cast<uint32_t>(~(Bar.Size - 1)) & 0xFFFFFFFC, 0);
      return;
    case PciBarKind::Memory32:
      F.Poke(Offset, 4, Bar.Prefetchable ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0);
      F.SetMasks(Offset, 4, static_cast<uint32_t>(~(Bar.Size - 1)) & 0xFFFFFFF0, 0);
      return;
    case PciBarKind::Memory64: {
      // One 64-bit mask split over two slots: a 4 GiB BAR has no writable bit in the lower half
      // and FFFFFFFFh in the upper.
      uint64_t Mask = ~(Bar.Size - 1) & ~0xFULL;
      F.Poke(Offset, 4, PCI_BASE_ADDRESS_MEM_TYPE_64 | (Bar.Prefetchable ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0));
      F.SetMasks(Offset, 4, static_cast<uint32_t>(Mask), 0);
      F.SetMasks(Offset + 4, 4, static_cast<uint32_t>(Mask >> 32), 0);
      return;
    }
  }
}

namespace {

using Kind = PciCapabilityDesc::Kind;

bool IsExtended(Kind K) { return K == Kind::Aer || K == Kind::Acs || K == Kind::Ari || K == Kind::SrIov; }

// Rounds up: 1 gives 0, 3 gives 2, 32 gives 5, and 0 gives 0 as well. The limit of 31 keeps the
// shift within 32 bits.
uint8_t Log2(uint32_t Value)
{
  uint8_t Result = 0;
  while ((1u << Result) < Value && Result < 31) Result++;
  return Result;
}

// Bytes reserved for the structure, which must cover all that its builder writes. MSI grows by 4
// with 64-bit addresses, as the upper address half comes in before the data.
uint16_t StandardSize(const PciCapabilityDesc &C)
{
  switch (C.Type) {
    case Kind::PowerManagement: return 8;
    case Kind::Msi: return C.Msi64Bit ? 0x10 : 0x0C;
    case Kind::MsiX: return 0x0C;
    case Kind::PciExpress: return PCI_EXP_CAP_SIZE;
    default: return 0;
  }
}

// RootPort matters only to AER, which takes 48h bytes on a root port and 38h elsewhere.
uint16_t ExtendedSize(const PciCapabilityDesc &C, bool RootPort)
{
  switch (C.Type) {
    case Kind::Aer: return RootPort ? 0x48 : 0x38;
    case Kind::Acs: return 0x08;
    case Kind::Ari: return 0x08;
    case Kind::SrIov: return 0x40;
    default: return 0;
  }
}

void BuildPowerManagement(PciFunction &F, uint16_t At)
{
  // Version 3 of the interface, PME from D3hot and D3cold.
  F.Poke(At + 2, 2, 0xC003);
  // Power state (1:0) and PME_En (8) programmable, PME_Status (15) W1C;
  // No_Soft_Reset (3) set: D3hot to D0 keeps the configuration.
  F.Poke(At + 4, 2, 0x0008);
  F.SetMasks(At + 4, 2, 0x0103, 0x8000);
}

void BuildMsi(PciFunction &F, uint16_t At, const PciCapabilityDesc &C)
{
  // Multiple Message Capable (3:1) holds the exponent, not the count: 32 vectors give 5, so the
  // field adds 0Ah, and 8Ah with the 64-bit bit.
  uint16_t Control = static_cast<uint16_t>((Log2(C.MsiVectors) & 7) << 1);
  if (C.Msi64Bit) Control |= 0x0080;
  F.Poke(At + 2, 2, Control);
  // Enable (0) and Multiple Message Enable (6:4).
  F.SetMasks(At + 2, 2, 0x0071, 0);
  // The two lowest address bits stay 0, which keeps the message address dword-aligned.
  F.SetMasks(At + 4, 4, 0xFFFFFFFC, 0);
  if (C.Msi64Bit) {
    F.SetMasks(At + 8, 4, 0xFFFFFFFF, 0);
    F.SetMasks(At + 0x0C, 2, 0xFFFF, 0);
  } else {
    F.SetMasks(At + 8, 2, 0xFFFF, 0);
  }
}

void BuildMsiX(PciFunction &F, uint16_t At, const PciCapabilityDesc &C)
{
  // The field holds the table size less one: 64 entries are stored as 3Fh.
  F.Poke(At + 2, 2, (C.MsixTableSize - 1) & 0x7FF);
  // MSI-X Enable (15) and Function Mask (14).
  F.SetMasks(At + 2, 2, 0xC000, 0);
  // Offset and BAR number share a register, so the offset must be a multiple of 8: offset 2000h in
  // BAR 4 becomes 2004h.
  F.Poke(At + 4, 4, (C.MsixTableOffset & ~7u) | (C.MsixTableBar & 7));
  F.Poke(At + 8, 4, (C.MsixPbaOffset & ~7u) | (C.MsixPbaBar & 7));
}

void BuildPciExpress(PciFunction &F, uint16_t At, const PciCapabilityDesc &C)
{
  bool Downstream = C.PortType == PciePortType::RootPort || C.PortType == PciePortType::DownstreamPort;
  bool Root = C.PortType == PciePortType::RootPort;
  // SlotImplemented counts only on ports that face downstream; elsewhere the slot registers stay
  // read-only zero.
  bool Slot = Downstream && C.SlotImplemented;
  uint16_t Flags = 0x0002 | (static_cast<uint16_t>(C.PortType) << 4) | (Slot ? PCI_EXP_FLAGS_SLOT : 0);
  F.Poke(At + PCI_EXP_FLAGS, 2, Flags);
  bool Function = C.PortType == PciePortType::Endpoint || C.PortType == PciePortType::LegacyEndpoint ||
                  C.PortType == PciePortType::RootComplexIntegratedEndpoint;
  // Role-based error reporting (15), the maximum payload, and function-level
  // reset on functions that are not bridges.
  F.Poke(At + PCI_EXP_DEVCAP, 4, 0x00008000 | (C.MaxPayloadSupported & 7) | (Function ? PCI_EXP_DEVCAP_FLR : 0));
  // Relaxed ordering, no snoop, 512-byte read requests after reset.
  F.Poke(At + PCI_EXP_DEVCTL, 2, 0x2810);
  // Bit 15 has to be writable although it reads 0 on most functions: PciFunction looks for it in
  // the stored value to start a function-level reset.
  F.SetMasks(At + PCI_EXP_DEVCTL, 2, 0xFFFF, 0);
  // Correctable, non-fatal, fatal and unsupported-request detected.
  F.SetMasks(At + PCI_EXP_DEVSTA, 2, 0, 0x000F);

  // Speed 3, width 8 and port 1 give 01000083h. PciFunction reads speed and width back from here
  // as the upper limits of the link.
  uint32_t LinkCap = (C.MaxLinkSpeed & 0xF) | (uint32_t{C.MaxLinkWidth & 0x3Fu} << 4) | (uint32_t{C.PortNumber} << 24);
  if (Downstream) LinkCap |= PCI_EXP_LNKCAP_DLLLARC;
  F.Poke(At + PCI_EXP_LNKCAP, 4, LinkCap);
  // ASPM, RCB, common clock, extended synch, clock PM, autonomous-width
  // disable and the two bandwidth interrupt enables; Link Disable and
  // Retrain Link exist only on the port that drives the link.
  F.SetMasks(At + PCI_EXP_LNKCTL, 2, 0x0FCB | (Downstream ? 0x0030 : 0), 0);
  // Only the slot-clock bit is fixed here; PciFunction fills in speed, width and training state
  // when the register is read.
  F.Poke(At + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_SLC);
  F.SetMasks(At + PCI_EXP_LNKSTA, 2, 0, Downstream ? (PCI_EXP_LNKSTA_LBMS | PCI_EXP_LNKSTA_LABS) : 0);
  if (Slot) {
    // The slot number starts at bit 19: slot 5 gives 00280000h.
    uint32_t SlotCap = uint32_t{C.SlotNumber & 0x1FFFu} << 19;
    if (C.HotPlugCapable) SlotCap |= 0x00000060;  // hot-plug surprise and capable
    F.Poke(At + PCI_EXP_SLTCAP, 4, SlotCap);
    F.SetMasks(At + PCI_EXP_SLTCTL, 2, 0x1FFF, 0);
    // Attention button, power fault, MRL change, presence change, command
    // completed and data-link-layer state changed are W1C.
    F.SetMasks(At + PCI_EXP_SLTSTA, 2, 0, 0x011F);
  }
  if (Root) {
    F.SetMasks(At + PCI_EXP_RTCTL, 2, 0x001F, 0);
    F.SetMasks(At + PCI_EXP_RTSTA, 4, 0, 0x00010000);
  }
  F.Poke(At + PCI_EXP_DEVCAP2, 4, 0x0000001F | (Downstream ? 0x20 : 0));
  F.SetMasks(At + PCI_EXP_DEVCTL2, 2, 0x061F | (Downstream ? PCI_EXP_DEVCTL2_ARI : 0), 0);
  // One bit for each speed up to the maximum, starting at bit 1: speed 3 gives (8 - 1) << 1 = 0Eh.
  uint8_t Speeds = static_cast<uint8_t>(((1u << (C.MaxLinkSpeed & 7)) - 1) << 1);
  F.Poke(At + PCI_EXP_LNKCAP2, 4, Speeds);
  F.Poke(At + PCI_EXP_LNKCTL2, 2, C.MaxLinkSpeed & 0xF);
  F.SetMasks(At + PCI_EXP_LNKCTL2, 2, 0x0FFF, 0);
}

// Status registers are write-1-to-clear while mask and severity registers are read-write over the
// same bits, so each error that can be reported can also be masked.
void BuildAer(PciFunction &F, uint16_t At, bool RootPort)
{
  constexpr uint32_t Uncorrectable = 0x07FFF030;
  constexpr uint32_t Correctable = 0x0000F1C1;
  F.SetMasks(At + 0x04, 4, 0, Uncorrectable);
  F.SetMasks(At + 0x08, 4, Uncorrectable, 0);
  F.Poke(At + 0x0C, 4, 0x00462030);
  F.SetMasks(At + 0x0C, 4, Uncorrectable, 0);
  F.SetMasks(At + 0x10, 4, 0, Correctable);
  F.Poke(At + 0x14, 4, 0x00002000);
  F.SetMasks(At + 0x14, 4, Correctable, 0);
  // ECRC generation and check capable, their enables programmable.
  F.Poke(At + 0x18, 4, 0x000000A0);
  F.SetMasks(At + 0x18, 4, 0x00000140, 0);
  // Only a root port gets the error command enables and the root error status; on other functions
  // these offsets stay read-only zero.
  if (RootPort) {
    F.SetMasks(At + 0x2C, 4, 0x00000007, 0);
    F.SetMasks(At + 0x30, 4, 0, 0x0000007F);
  }
}

void BuildSrIov(PciFunction &F, uint16_t At, const PciCapabilityDesc &C)
{
  F.Poke(At + 0x04, 4, 0x00000002);
  F.SetMasks(At + 0x08, 2, 0x001F, 0);
  F.SetMasks(At + 0x0A, 2, 0, 0x0001);
  // Initial and total VF counts are the same, so all VFs are available from the start.
  F.Poke(At + 0x0C, 2, C.TotalVfs);
  F.Poke(At + 0x0E, 2, C.TotalVfs);
  F.SetMasks(At + 0x10, 2, 0xFFFF, 0);
  F.Poke(At + 0x14, 2, C.VfOffset);
  F.Poke(At + 0x16, 2, C.VfStride);
  F.Poke(At + 0x1A, 2, C.VfDeviceId);
  F.Poke(At + 0x1C, 4, 0x00000553);
  F.Poke(At + 0x20, 4, 0x00000001);
  F.SetMasks(At + 0x20, 4, 0xFFFFFFFF, 0);
  for (int Index = 0; Index < 6; Index++) {
    // This slot is the upper half of the 64-bit BAR before it and already has its mask; defining
    // it again would overwrite that.
    if (Index > 0 && C.VfBars[Index - 1].Kind == PciBarKind::Memory64) continue;
    // Its upper half would land at At + 3Ch, past the sixth and last VF BAR.
    if (C.VfBars[Index].Kind == PciBarKind::Memory64 && Index == 5) {
      throw std::invalid_argument(F.Name() + ": SR-IOV VF BAR 5 cannot be 64-bit");
    }
    DefinePciBar(F, static_cast<uint16_t>(At + 0x24 + 4 * Index), C.VfBars[Index]);
  }
}

}  // namespace

CapabilityLayout BuildCapabilities(PciFunction &F, const std::vector<PciCapabilityDesc> &Capabilities)
{
  CapabilityLayout Layout;
  bool RootPort = false;
  // Looked up ahead of the layout because AER's size and registers depend on it, and the PCI
  // Express entry may stand anywhere in the list.
  for (const PciCapabilityDesc &C : Capabilities) {
    if (C.Type == Kind::PciExpress && C.PortType == PciePortType::RootPort) RootPort = true;
  }

  uint16_t Next = 0x40;
  uint16_t Previous = 0;
  for (const PciCapabilityDesc &C : Capabilities) {
    if (IsExtended(C.Type)) continue;
    uint16_t Size = StandardSize(C);
    if (Next + Size > 0x100) throw std::invalid_argument(F.Name() + ": capabilities do not fit in 256 bytes");
    // Indexed by the enum value, so the first four kinds must keep this order: power management,
    // MSI, MSI-X, PCI Express.
    static constexpr uint8_t Ids[] = {PCI_CAP_ID_PM, PCI_CAP_ID_MSI, PCI_CAP_ID_MSIX, PCI_CAP_ID_EXP};
    F.Poke(Next, 1, Ids[static_cast<int>(C.Type)]);
    // The first capability hangs off the header and switches on the capability-list status bit;
    // later ones hang off their predecessor. The last next pointer keeps its 0, which ends the
    // list.
    if (Previous == 0) {
      F.Poke(PCI_CAPABILITY_LIST, 1, Next);
      F.Poke(PCI_STATUS, 2, F.Peek(PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
    } else {
      F.Poke(Previous + 1, 1, Next);
    }
    switch (C.Type) {
      case Kind::PowerManagement: BuildPowerManagement(F, Next); break;
      case Kind::Msi: BuildMsi(F, Next, C); break;
      case Kind::MsiX: BuildMsiX(F, Next, C); break;
      case Kind::PciExpress:
        if (Layout.PciExpress) throw std::invalid_argument(F.Name() + ": two PCI Express capabilities");
        BuildPciExpress(F, Next, C);
        Layout.PciExpress = Next;
        Layout.PortType = C.PortType;
        break;
      default: break;
    }
    Previous = Next;
    // Rounded up to a dword: power management at 40h is followed by the next one at 48h, and a
    // 64-bit MSI there by one at 58h.
    Next = static_cast<uint16_t>((Next + Size + 3) & ~3);
  }

  Next = PCI_EXT_CAP_START;
  Previous = 0;
  for (const PciCapabilityDesc &C : Capabilities) {
    if (!IsExtended(C.Type)) continue;
    if (!Layout.PciExpress) {
      throw std::invalid_argument(F.Name() + ": extended capabilities need a PCI Express capability");
    }
    uint16_t Size = ExtendedSize(C, RootPort);
    if (Next + Size > PciFunction::ConfigSize) {
      throw std::invalid_argument(F.Name() + ": extended capabilities do not fit in 4 KiB");
    }
    uint16_t Id = 0;
    uint8_t Version = 1;
    switch (C.Type) {
      case Kind::Aer: Id = PCI_EXT_CAP_ID_ERR; Version = 2; BuildAer(F, Next, RootPort); break;
      case Kind::Acs:
        Id = PCI_EXT_CAP_ID_ACS;
        F.Poke(Next + 4, 2, C.AcsCapabilities);
        // A control bit can be set only where the matching capability bit is present.
        F.SetMasks(Next + 6, 2, C.AcsCapabilities & 0x7F, 0);
        break;
      case Kind::Ari:
        Id = PCI_EXT_CAP_ID_ARI;
        F.Poke(Next + 4, 2, uint32_t{C.AriNextFunction} << 8);
        F.SetMasks(Next + 6, 2, 0x0073, 0);
        break;
      case Kind::SrIov: Id = PCI_EXT_CAP_ID_SRIOV; BuildSrIov(F, Next, C); break;
      default: break;
    }
    // Written with a next offset of 0 and patched when another one follows. With AER at 100h and
    // ACS at 138h, AER's header goes from 00020001h to 13820001h.
    F.Poke(Next, 4, Id | (uint32_t{Version} << 16));
    if (Previous != 0) {
      F.Poke(Previous, 4, (F.Peek(Previous, 4) & 0x000FFFFF) | (uint32_t{Next} << 20));
    }
    Previous = Next;
    Next = static_cast<uint16_t>((Next + Size + 3) & ~3);
  }
  return Layout;
}

}  // namespace Machine
