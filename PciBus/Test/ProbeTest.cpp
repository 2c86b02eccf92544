// The device probe: BAR and ROM sizing, the quirk table, the capability
// walk over well-formed and malformed lists, the attribute probe with its
// cache-line and IDE handling.
#include "PciBusFixture.h"

#include <cstring>

namespace PciBusTest {
namespace {

using namespace Machine;

using ProbeTest = PciBusFixture;

PciFunctionDesc WithBar(PciFunctionDesc Desc, int Index, PciBarKind Kind, bool Prefetchable, uint64_t Size)
{
  Desc.Bars[Index] = {Kind, Prefetchable, Size};
  return Desc;
}

TEST_F(ProbeTest, BarsAndRomAreSized)
{
  PciBusSegment &Bus0 = RootBus(0);
  Pci().Attach(Bus0, 4, 0, "mem16", WithBar(Function(0x0400), 0, PciBarKind::Memory32, false, 16));
  // A 64-bit prefetchable BAR whose upper half is hard-wired to 0, then a
  // 32-bit BAR in the register after the pair.
  PciFunctionDesc Narrow = WithBar(Function(0x0500), 0, PciBarKind::Memory64, true, 0x100000);
  Narrow.Bars[2] = {PciBarKind::Memory32, false, 0x2000};
  Pci().Attach(Bus0, 5, 0, "narrow64", Narrow)->SetMasks(0x14, 4, 0, 0);
  Pci().Attach(Bus0, 8, 0, "wide64", WithBar(Function(0x0800), 0, PciBarKind::Memory64, false, 0x200000000ULL));
  // I/O decoding only 16 address bits.
  Pci().Attach(Bus0, 9, 0, "io16", WithBar(Function(0x0900), 0, PciBarKind::Io, false, 0x20))
      ->SetMasks(0x10, 4, 0x0000FFE0, 0);
  Pci().Attach(Bus0, 11, 0, "io4", WithBar(Function(0x0B00), 0, PciBarKind::Io, false, 4));
  PciFunctionDesc Rom = Function(0x0C00);
  Rom.RomSize = 0x10000;
  Pci().Attach(Bus0, 12, 0, "rom", Rom);

  Enumerate();
  struct Case {
    const char *Name;
    uint8_t Device;
    int Index;  // 6: the ROM BAR
    UINT32 Type, BarType;
    UINT8 Offset;
    UINT64 Length, Alignment;
  };
  // Type is the allocation type once the enumeration has applied what the
  // host bridge decodes (here no 64-bit memory): 64-bit BARs are placed
  // below 4 GB and 32-bit I/O as 16-bit I/O.  BarType keeps the register's.
  const Case Cases[] = {
      {"16-byte memory BAR takes a page", 4, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0x10, 0x1000, 0xFFF},
      {"64-bit BAR decoding 32 bits", 5, 0, PCI_BAR_PMEM32, PCI_BAR_PMEM64, 0x10, 0x100000, 0xFFFFF},
      {"register after the pair", 5, 1, PCI_BAR_MEM32, PCI_BAR_MEM32, 0x18, 0x2000, 0x1FFF},
      {"64-bit BAR", 8, 0, PCI_BAR_MEM32, PCI_BAR_MEM64, 0x10, 0x200000000ULL, 0x1FFFFFFFFULL},
      {"16-bit I/O", 9, 0, PCI_BAR_IO16, PCI_BAR_IO16, 0x10, 0x20, 0x1F},
      {"4-byte I/O takes 16", 11, 0, PCI_BAR_IO16, PCI_BAR_IO32, 0x10, 16, 15},
      {"expansion ROM", 12, 6, PCI_BAR_MEM32, PCI_BAR_NONE, 0x30, 0x10000, 0xFFFF},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciDeviceRecord *Record = Find(0, C.Device, 0);
    ASSERT_NE(Record, nullptr);
    PciBarRecord Bar = C.Index == 6 ? Record->RomBar : Record->Bar[C.Index];
    EXPECT_EQ(Bar.Type, C.Type);
    if (C.Index != 6) {
      EXPECT_EQ(Bar.BarType, C.BarType);
    }
    EXPECT_EQ(Bar.Offset, C.Offset);
    EXPECT_EQ(Bar.Length, C.Length);
    EXPECT_EQ(Bar.Alignment, C.Alignment);
  }
  EXPECT_EQ(+Find(0, 5, 0)->Bar[2].Type, static_cast<UINT32>(PCI_BAR_NONE)) << "the pair uses one record";
  // Sizing restores what the registers held.
  EXPECT_EQ(Pci().Locate(0, 0, 4, 0)->Peek(0x10, 4), 0u);
}

TEST_F(ProbeTest, QuirkTableCorrectsKnownDevices)
{
  PciBusSegment &Bus0 = RootBus(0);
  auto Add = [&](uint8_t Device, uint16_t Vendor, uint16_t Id, PciFunctionDesc Desc) {
    Desc.VendorId = Vendor;
    Desc.DeviceId = Id;
    return Pci().Attach(Bus0, Device, 0, "quirk", Desc);
  };
  PciFunctionDesc Nic = WithBar(Function(0), 0, PciBarKind::Io, false, 0x100);
  Nic.RomSize = 0x8000;
  PciFunction *Removed = Add(4, 0x10EC, 0x8168, Nic);
  Add(5, 0x10EC, 0x8160, Nic);
  Add(8, 0x1077, 0x1216, WithBar(Function(0), 1, PciBarKind::Memory32, false, 0x1000));
  Add(9, 0x10DE, 0x01D3, WithBar(Function(0), 1, PciBarKind::Memory64, true, 0x100000));
  // Stray bit 4 in the I/O size read-back.
  PciFunction *Stray = Add(11, 0x9004, 0x1234, Function(0));
  Stray->Poke(0x10, 4, 0x00000001);
  Stray->SetMasks(0x10, 4, 0xFFFFFF10, 0);
  Add(12, 0x8086, 0x1234, WithBar(Function(0), 0, PciBarKind::Io, false, 0x100));

  Enumerate();
  EXPECT_EQ(+Find(0, 4, 0)->Bar[0].Length, 0x400u) << "entry 9: fixed I/O length";
  EXPECT_EQ(+Find(0, 4, 0)->RomBar.Type, static_cast<UINT32>(PCI_BAR_NONE)) << "entry 7: ROM removed";
  EXPECT_EQ(Removed->Peek(0x30, 4), 0xFFFF8000u) << "a removed ROM BAR keeps the sizing value";
  EXPECT_EQ(+Find(0, 5, 0)->Bar[0].Length, 0x400u) << "8160 matches entry 9 through its mask";
  EXPECT_EQ(+Find(0, 5, 0)->RomBar.Length, 0x8000u) << "but not entry 7";
  // Record 1 holds the register at 14h.
  EXPECT_EQ(+Find(0, 8, 0)->Bar[1].Length, 0x400000u);
  EXPECT_EQ(+Find(0, 8, 0)->Bar[1].Alignment, 0x3FFFFFu);
  EXPECT_EQ(+Find(0, 9, 0)->Bar[1].Type, static_cast<UINT32>(PCI_BAR_PMEM32));
  EXPECT_EQ(+Find(0, 9, 0)->Bar[1].BarType, static_cast<UINT32>(PCI_BAR_PMEM64));
  EXPECT_EQ(+Find(0, 11, 0)->Bar[0].Alignment, 0xFu) << "alignment taken below the lowest clear bit";
  EXPECT_TRUE(+Find(0, 11, 0)->HasBarQuirk);
  EXPECT_FALSE(+Find(0, 12, 0)->HasBarQuirk);
  EXPECT_EQ(+Find(0, 12, 0)->Bar[0].Length, 0x100u);
}

// Capability lists come from the device: loops, stray low bits, pointers
// into the header and a repeated capability must neither hang the walk nor
// lose what was found.
TEST_F(ProbeTest, CapabilityWalkIsBounded)
{
  struct Cap {
    uint8_t Offset, Id, Next;
  };
  struct Case {
    const char *Name;
    uint8_t First;
    std::vector<Cap> Caps;
    UINT64 PmOffset;
    UINT16 PcieOffset;  // 0: no PCI Express record
  };
  const Case Cases[] = {
      {"loop through two entries", 0x40, {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x40}}, 0x40, 0x50},
      {"entry pointing at itself", 0x40, {{0x40, 0x05, 0x40}}, 0, 0},
      {"low pointer bits ignored", 0x43, {{0x40, 0x01, 0x00}}, 0x40, 0},
      {"pointer into the header ends the list", 0x48, {{0x48, 0x05, 0x20}}, 0, 0},
      {"second PCI Express capability ignored", 0x40, {{0x40, 0x10, 0x60}, {0x60, 0x10, 0x00}}, 0, 0x40},
  };
  // Free device numbers on bus 0 (6 and 7 are hidden there).
  const uint8_t Devices[] = {4, 5, 8, 9, 11};
  size_t Next = 0;
  for (const Case &C : Cases) {
    PciFunction *F = Pci().Attach(RootBus(0), Devices[Next++], 0, C.Name, Function(0x0400));
    F->Poke(0x06, 2, 0x0010);
    F->Poke(0x34, 1, C.First);
    for (const Cap &K : C.Caps) {
      F->Poke(K.Offset, 2, K.Id | (K.Next << 8));
    }
    F->Poke(0x20, 2, 0x0001);  // what a header pointer would find
  }
  Enumerate();
  Next = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciDeviceRecord *Record = Find(0, Devices[Next++], 0);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(+Record->PmCapOffset, C.PmOffset);
    VOID *Pcie = Record->PcieCap;
    if (C.PcieOffset == 0) {
      EXPECT_EQ(Pcie, nullptr);
    } else {
      ASSERT_NE(Pcie, nullptr);
      UINT16 Offset = 0;
      std::memcpy(&Offset, Pcie, sizeof(Offset));
      EXPECT_EQ(Offset, C.PcieOffset);
    }
  }
}

TEST_F(ProbeTest, ExtendedCapabilityLookUpIsBounded)
{
  PciFunction *Looped = Pci().Attach(RootBus(0), 4, 0, "extloop", Function(0x0400));
  Looped->Poke(0x100, 4, (0x100u << 20) | 0x000B);
  PciFunction *Chain = Pci().Attach(RootBus(0), 5, 0, "extchain", Function(0x0500));
  Chain->Poke(0x100, 4, (0x140u << 20) | 0x000B);
  Chain->Poke(0x140, 4, 0x000E);
  PciFunction *Low = Pci().Attach(RootBus(0), 8, 0, "extlow", Function(0x0800));
  Low->Poke(0x100, 4, (0x0C0u << 20) | 0x000B);
  Low->Poke(0x0C0, 4, 0x000E);
  Enumerate();
  UINT16 Offset = 1;
  EXPECT_EQ(FindExtendedCapability(Find(0, 4, 0), 0x000E, &Offset), EFI_SUCCESS);
  EXPECT_EQ(Offset, 0);
  EXPECT_EQ(FindExtendedCapability(Find(0, 5, 0), 0x000E, &Offset), EFI_SUCCESS);
  EXPECT_EQ(Offset, 0x140);
  EXPECT_EQ(FindExtendedCapability(Find(0, 8, 0), 0x000E, &Offset), EFI_SUCCESS);
  EXPECT_EQ(Offset, 0) << "a pointer below 100h is not followed";
}

// A second IDE controller in compatibility mode is moved to native mode for
// the channels the first one owns.
TEST_F(ProbeTest, IdeChannelsHaveOneOwner)
{
  for (uint8_t Device : {4, 5}) {
    PciFunction *Ide = Pci().Attach(RootBus(0), Device, 0, "ide", Function(0x0400 + Device, 0x01018A));
    Ide->SetMasks(0x09, 1, 0x05, 0);
  }
  Enumerate();
  PciDeviceRecord *First = Find(0, 4, 0);
  PciDeviceRecord *Second = Find(0, 5, 0);
  // The probe's IDE attributes do not outlive the programming, which leaves
  // a device only its embedded attributes; the host record keeps the owners.
  EXPECT_EQ(+First->ProgIf, 0x8A);
  EXPECT_EQ(+gPciBus.HostRecords[0].IdePrimaryOwner, First);
  EXPECT_EQ(+gPciBus.HostRecords[0].IdeSecondaryOwner, First);
  EXPECT_EQ(+Second->ProgIf, 0x8F);
  EXPECT_EQ(Pci().Locate(0, 0, 5, 0)->Peek(0x09, 1), 0x8Fu);
  EXPECT_EQ(Second->Attributes & 0x60, 0u);
  EXPECT_EQ(Second->SupportedAttributes & 0x460, 0x460u) << "IDE ranges and bus master supported";
}

struct CacheLineCase {
  const char *Name;
  UINT8 Line;  // CacheLineDwords before the scan
  uint8_t Kept;  // bits the register keeps
  bool Settable;
  UINT8 LineAfter;
};

class CacheLineTest : public PciBusFixture, public ::testing::WithParamInterface<CacheLineCase> {};

TEST_P(CacheLineTest, RegisterProbe)
{
  const CacheLineCase &C = GetParam();
  Pci().Attach(RootBus(0), 4, 0, "cl", Function(0x0400))->SetMasks(0x0C, 1, C.Kept, 0);
  Boot();
  gPciBus.CacheLineDwords = C.Line;
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  UINT64 Supported = Find(0, 4, 0)->SupportedAttributes;
  EXPECT_EQ((Supported & PCI_ATTRIBUTE_CACHE_LINE_SETTABLE) != 0, C.Settable);
  EXPECT_EQ(gPciBus.CacheLineDwords, C.LineAfter);
  // The probe leaves the register at 0; the programming then writes the
  // platform line where the register takes it.
  EXPECT_EQ(Pci().Locate(0, 0, 4, 0)->Peek(0x0C, 1), C.Settable ? (C.LineAfter & C.Kept) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLineTest,
    ::testing::Values(CacheLineCase{"AllBits", 16, 0xFF, true, 16}, CacheLineCase{"OnlyTheLineBit", 16, 0x10, false, 16},
                      CacheLineCase{"SmallerLine", 16, 0x08, true, 8}, CacheLineCase{"NoRegister", 16, 0x00, false, 16},
                      CacheLineCase{"NoPlatformLine", 0, 0xFF, false, 0}),
    [](const ::testing::TestParamInfo<CacheLineCase> &Info) { return std::string(Info.param.Name); });

// The command register holds probe values only at TPL_HIGH_LEVEL, and
// afterwards holds what it held before.
TEST_F(ProbeTest, AttributeProbeRunsAtHighLevel)
{
  PciFunction *Vga = Pci().Attach(RootBus(0), 4, 0, "vga", Function(0x0400, 0x030000));
  std::vector<EFI_TPL> Seen;
  Vga->SetConfigWriteHook([&](PciFunction &, uint16_t Offset, uint8_t, uint32_t Value) {
    if (Offset == 0x04 && Value == 0x0037) {
      EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
      Bs->RestoreTPL(Old);
      Seen.push_back(Old);
    }
  });
  Enumerate();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0], static_cast<EFI_TPL>(TPL_HIGH_LEVEL));
  UINT64 Supported = Find(0, 4, 0)->SupportedAttributes;
  EXPECT_EQ(Supported & 0x718, 0x718u) << "I/O, memory, bus master and the VGA ranges";
  EXPECT_EQ(Supported & 0x3, 0x3u) << "ISA ranges follow I/O";
}

}  // namespace
}  // namespace PciBusTest
