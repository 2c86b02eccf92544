// Address assignment and register programming: the register forms of
// windows and BARs, and a whole root bridge of the simulated machine
// aggregated, placed and programmed, checked in its configuration space.
#include "PciBusFixture.h"

#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace PciBusTest {
namespace {

using namespace Machine;

constexpr uint64_t MB = 0x100000;

// ---- One record's registers ----

class BarRegisterTest : public PciBusFixture {
 protected:
  void SetUp() override
  {
    PciBusFixture::SetUp();
    InitSupportLib(TheCore->ImageHandle(), TheCore->SystemTable());
  }
  ConfigSpaceIo Io;
};

TEST_F(BarRegisterTest, EachRecordKindIsWrittenInItsRegisterForm)
{
  struct Expect {
    uint16_t Offset;
    uint8_t Width;
    uint32_t Value;
  };
  struct Case {
    const char *Name;
    uint32_t Kind;
    uint8_t Offset;
    uint16_t ExtOffset;
    uint32_t Type;
    uint32_t BarType;
    uint64_t Base;
    uint64_t Length;
    std::vector<Expect> Registers;
  };
  constexpr uint32_t UNTOUCHED = 0xFFFFFFFF;  // every register starts as all ones
  const Case Cases[] = {
      {"bridge 16-bit I/O window", PCI_KIND_P2P_BRIDGE, 0x1C, 0, PCI_BAR_IO16, PCI_BAR_IO16, 0x2000, 0x1000,
       {{0x1C, 1, 0x20}, {0x1D, 1, 0x2F}, {0x30, 2, 0}, {0x32, 2, 0}}},
      {"bridge 32-bit I/O window", PCI_KIND_P2P_BRIDGE, 0x1C, 0, PCI_BAR_IO32, PCI_BAR_IO32, 0x12000, 0x2000,
       {{0x1C, 1, 0x20}, {0x1D, 1, 0x3F}, {0x30, 2, 1}, {0x32, 2, 1}}},
      {"bridge memory window", PCI_KIND_P2P_BRIDGE, 0x20, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0x90000000, MB,
       {{0x20, 2, 0x9000}, {0x22, 2, 0x900F}, {0x24, 4, UNTOUCHED}}},
      {"bridge 64-bit memory window", PCI_KIND_P2P_BRIDGE, 0x20, 0, PCI_BAR_MEM64, PCI_BAR_MEM64, 0xA0000000, 3 * MB,
       {{0x20, 2, 0xA000}, {0x22, 2, 0xA02F}}},
      {"bridge prefetchable window above 4 GB", PCI_KIND_P2P_BRIDGE, 0x24, 0, PCI_BAR_PMEM64, PCI_BAR_PMEM64,
       0x140000000ULL, 2 * MB, {{0x24, 2, 0x4000}, {0x26, 2, 0x401F}, {0x28, 4, 1}, {0x2C, 4, 1}, {0x20, 4, UNTOUCHED}}},
      {"bridge BAR", PCI_KIND_P2P_BRIDGE, 0x10, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0xC0000000, 0x1000,
       {{0x10, 4, 0xC0000000}, {0x14, 4, UNTOUCHED}}},
      {"bridge expansion ROM", PCI_KIND_P2P_BRIDGE, 0x38, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0xFE000000, 0x10000,
       {{0x38, 4, 0xFE000000}}},
      {"CardBus prefetchable memory window 0", PCI_KIND_CARDBUS_BRIDGE, 0x1C, 0, PCI_BAR_PMEM32, PCI_BAR_PMEM32,
       0xA0000000, 0x1400000, {{0x1C, 4, 0xA0000000}, {0x20, 4, 0xA13FFFFF}, {0x3E, 2, 0x0100}}},
      {"CardBus memory window 1", PCI_KIND_CARDBUS_BRIDGE, 0x24, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0xB0000000, MB,
       {{0x24, 4, 0xB0000000}, {0x28, 4, 0xB00FFFFF}, {0x3E, 2, 0}}},
      {"CardBus I/O window", PCI_KIND_CARDBUS_BRIDGE, 0x2C, 0, PCI_BAR_IO16, PCI_BAR_IO16, 0x3000, 0x100,
       {{0x2C, 4, 0x3000}, {0x30, 4, 0x30FF}, {0x3E, 2, 0}}},
      {"64-bit BAR given a 32-bit type", PCI_KIND_DEVICE, 0x18, 0, PCI_BAR_MEM32, PCI_BAR_MEM64, 0x80000000, 0x4000,
       {{0x18, 4, 0x80000000}, {0x1C, 4, 0}}},
      {"32-bit BAR", PCI_KIND_DEVICE, 0x10, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0x80004000, 0x4000,
       {{0x10, 4, 0x80004000}, {0x14, 4, UNTOUCHED}}},
      {"expansion ROM, enable bit clear", PCI_KIND_DEVICE, 0x30, 0, PCI_BAR_MEM32, PCI_BAR_MEM32, 0xFE000000, 0x10000,
       {{0x30, 4, 0xFE000000}}},
      {"VF BAR in extended space", PCI_KIND_DEVICE, 0, 0x124, PCI_BAR_MEM64, PCI_BAR_MEM64, 0x200000000ULL, 0x40000,
       {{0x124, 4, 0}, {0x128, 4, 2}, {0x00, 4, UNTOUCHED}}},
  };
  uint8_t Device = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINT64 Address = EFI_PCI_ADDRESS(1, Device++, 0, 0);
    PciDeviceRecord *Record = NewDeviceRecord(C.Kind != PCI_KIND_DEVICE, &Address);
    ASSERT_NE(Record, nullptr);
    Record->Kind = C.Kind;
    Record->RootBridgeIo = Io.Protocol();
    if (C.Kind == PCI_KIND_CARDBUS_BRIDGE) {
      Io.Write16(Record, 0x3E, 0);
    }
    for (uint16_t Offset = 0; Offset < 0x200; Offset += 4) {
      if (!(C.Kind == PCI_KIND_CARDBUS_BRIDGE && Offset == 0x3C)) {
        Io.Write(Record, Offset, 4, 0xFFFFFFFF);
      }
    }
    PciBarRecord Bar{};
    Bar.Type = C.Type;
    Bar.BarType = C.BarType;
    Bar.Base = C.Base;
    Bar.Length = C.Length;
    Bar.Offset = C.Offset;
    Bar.ExtOffset = C.ExtOffset;
    Bar.Owner = Record;
    EXPECT_EQ(ProgramBarOrWindow(&Bar), EFI_SUCCESS);
    for (const Expect &E : C.Registers) {
      uint32_t Mask = E.Width == 4 ? 0xFFFFFFFF : (1u << (8 * E.Width)) - 1;
      EXPECT_EQ(Io.Read(Record, E.Offset, E.Width), E.Value & Mask) << "register " << std::hex << E.Offset;
    }
    FreeRecord(Record);
  }
}

// A CardBus bridge's prefetch bits and the bridge-control bits around them
// survive a window write.
TEST_F(BarRegisterTest, CardBusPrefetchBitIsAddedToBridgeControl)
{
  UINT64 Address = EFI_PCI_ADDRESS(2, 0, 0, 0);
  PciDeviceRecord *Record = NewDeviceRecord(TRUE, &Address);
  Record->Kind = PCI_KIND_CARDBUS_BRIDGE;
  Record->RootBridgeIo = Io.Protocol();
  Io.Write16(Record, 0x3E, 0x0003);
  PciBarRecord Bar{};
  Bar.Type = PCI_BAR_PMEM32;
  Bar.BarType = PCI_BAR_PMEM32;
  Bar.Base = 0xA0000000;
  Bar.Length = MB;
  Bar.Offset = 0x24;
  Bar.Owner = Record;
  EXPECT_EQ(ProgramBarOrWindow(&Bar), EFI_SUCCESS);
  EXPECT_EQ(Io.Read16(Record, 0x3E), 0x0203);
  FreeRecord(Record);
}

// ---- A root bridge of the simulated machine ----
//
// Root 0 of the fixture, with a 64 KB 64-bit BAR added behind its bridge and
// a second bridge with one endpoint:
//   00:02.0 nic (4 KB), 00:03.0 bridge -> leaf0, leaf1 (4 KB each), leaf64
//   (64 KB, 64-bit), 00:04.0 bridge -> leaf (4 KB)
class ProgrammingTest : public PciBusFixture {
 protected:
  void SetUp() override
  {
    PciBusFixture::SetUp();
    PciFunctionDesc Wide = Function(0x0012);
    Wide.Bars[0] = {PciBarKind::Memory64, false, 0x10000};
    Pci().Attach(FixtureBridge()->Secondary(), 2, 0, "leaf64", Wide);
    PciBridge *Second = Pci().Attach(RootBus(0), 4, 0, "p2p2", BridgeFunction(0x0003))->AsBridge();
    PciFunctionDesc Leaf = Function(0x0013);
    Leaf.Bars[0] = {PciBarKind::Memory32, false, 0x1000};
    Pci().Attach(Second->Secondary(), 0, 0, "leaf2", Leaf);
    Enumerate();
    if (HasFatalFailure()) {
      return;
    }
    R = Root(0);
    Nic = Find(0, 2, 0);
    Bridge = AsBridge(Find(0, 3, 0));
    Second2 = AsBridge(Find(0, 4, 0));
    ASSERT_NE(Nic, nullptr);
    ASSERT_NE(Bridge, nullptr);
    ASSERT_NE(Second2, nullptr);
    ASSERT_EQ(LoadVector(&Bridge->Children).Count, 3u);
    Leaf0 = Child(Bridge, 0);
    Leaf1 = Child(Bridge, 1);
    Leaf64 = Child(Bridge, 2);
    Leaf2 = Child(Second2, 0);
    ASSERT_NE(Leaf2, nullptr);
  }

  // Whatever the first Start did, the tree is aggregated and programmed
  // afresh from here.
  // The first Start has placed and programmed the tree already: the
  // records forget their bases too, so each test places them afresh.
  static void ForgetProgramming(PciBridgeRecord *B)
  {
    B->Device.Programmed = 0;
    PointerVector Children = LoadVector(&B->Children);
    for (UINTN I = 0; I < Children.Count; I++) {
      auto *C = static_cast<PciDeviceRecord *>(Children.Items[I]);
      C->Programmed = 0;
      for (PciBarRecord &Bar : C->Bar) {
        Bar.Base = 0;
      }
      C->RomBar.Base = 0;
      if (HasBridgeForm(C)) {
        ForgetProgramming(AsBridge(C));
      }
    }
  }
  void Aggregate()
  {
    ForgetProgramming(R);
    ClearTypeLists(R);
    gPciBus.RetryPass = 0;
    DegradeResourceTypes(R, PCI_DEGRADE_IO32, 2, FALSE);
    DegradeResourceTypes(R, PCI_DEGRADE_MEM64, 3, FALSE);
    DegradeResourceTypes(R, PCI_DEGRADE_PMEM64, 3, FALSE);
    AggregateBridgeResources(R);
  }
  PciFunction *Fn(const PciDeviceRecord *Record)
  {
    return Pci().Locate(0, static_cast<uint8_t>(Record->Address >> 24), RecordDevice(Record), RecordFunction(Record));
  }
  uint32_t Reg(const PciDeviceRecord *Record, uint16_t Offset, uint8_t Width)
  {
    return Fn(Record)->ConfigRead(Offset, Width);
  }
  void SetReg(const PciDeviceRecord *Record, uint16_t Offset, uint8_t Width, uint32_t Value)
  {
    Fn(Record)->ConfigWrite(Offset, Width, Value);
  }

  PciBridgeRecord *R = nullptr;
  PciBridgeRecord *Bridge = nullptr;
  PciBridgeRecord *Second2 = nullptr;
  PciDeviceRecord *Nic = nullptr;
  PciDeviceRecord *Leaf0 = nullptr;
  PciDeviceRecord *Leaf1 = nullptr;
  PciDeviceRecord *Leaf64 = nullptr;
  PciDeviceRecord *Leaf2 = nullptr;
};

TEST_F(ProgrammingTest, WindowsAndBarsLandInTheRegisters)
{
  Second2->Device.Dropped = 1;  // out of the way: one bridge window below the root
  Aggregate();
  ASSERT_EQ(+Leaf64->Bar[0].BarType, static_cast<UINT32>(PCI_BAR_MEM64));
  ASSERT_EQ(+Leaf64->Bar[0].Type, static_cast<UINT32>(PCI_BAR_MEM32)) << "lowered behind the bridge";
  ASSERT_EQ(+Bridge->Window[2].Length, MB);
  R->Window[2].Base = 0x90000000;
  SetReg(Leaf64, 0x14, 4, 0x12345678);
  SetReg(Leaf0, 0x04, 2, 0x0007);
  Bridge->Device.SupportedAttributes = 0x0700;
  Bridge->Device.Settings.SerrEnable = 1;
  Bridge->Device.Settings.PerrEnable = 0;

  std::map<uint16_t, uint32_t> BridgeWrites;
  Fn(&Bridge->Device)->SetConfigWriteHook([&](PciFunction &, uint16_t Offset, uint8_t Width, uint32_t Value) {
    if (Width == 2) {
      BridgeWrites[Offset] = Value;
    }
  });

  ASSERT_EQ(ProgramAllResources(R), EFI_SUCCESS);
  Fn(&Bridge->Device)->SetConfigWriteHook(nullptr);

  EXPECT_EQ(BridgeWrites[0x20], 0x9000u);
  EXPECT_EQ(BridgeWrites[0x22], 0x900Fu);
  // The low nibble of the limit reads as zero: the window ends at 900FFFFFh.
  EXPECT_EQ(Reg(&Bridge->Device, 0x20, 2), 0x9000u);
  EXPECT_EQ(Reg(&Bridge->Device, 0x22, 2), 0x9000u);
  EXPECT_EQ(+Bridge->Window[2].Base, 0x90000000u);
  // The largest alignment first: the 64 KB BAR at the window's base, written
  // as 64 bits although it was given a 32-bit type.
  EXPECT_EQ(Reg(Leaf64, 0x10, 4) & ~0xFu, 0x90000000u);
  EXPECT_EQ(Reg(Leaf64, 0x14, 4), 0u) << "upper dword written";
  std::set<uint32_t> Small = {Reg(Leaf0, 0x10, 4) & ~0xFu, Reg(Leaf1, 0x10, 4) & ~0xFu};
  EXPECT_EQ(Small, (std::set<uint32_t>{0x90010000, 0x90011000}));
  EXPECT_EQ(Reg(Nic, 0x10, 4) & ~0xFu, 0x90100000u) << "after the bridge window";
  for (PciDeviceRecord *D : {Nic, Leaf0, Leaf1, Leaf64}) {
    EXPECT_EQ(+D->Bar[0].Base, Reg(D, 0x10, 4) & ~0xFu);
    EXPECT_EQ(Reg(D, 0x04, 2) & 0x7u, 0u) << "devices are left with decoding off";
    EXPECT_TRUE(D->Programmed);
  }
  // The bridge decodes what it supports and reports errors as set up.
  EXPECT_EQ(Reg(&Bridge->Device, 0x04, 2) & 0x147u, 0x107u);
  EXPECT_EQ(+Bridge->Device.Attributes, 0x0700u);
  EXPECT_EQ(Reg(&Bridge->Device, 0x3E, 2) & 0x13u, 0x12u);
  EXPECT_TRUE(Bridge->Device.Programmed);
  EXPECT_TRUE(R->Device.Programmed);

  // A second call finds the tree programmed and writes nothing.
  SetReg(Nic, 0x10, 4, 0);
  EXPECT_EQ(ProgramAllResources(R), EFI_SUCCESS);
  EXPECT_EQ(Reg(Nic, 0x10, 4) & ~0xFu, 0u);
}

TEST_F(ProgrammingTest, ClaimedDeviceKeepsDecodingAndCacheLineFollowsBit63)
{
  Aggregate();
  R->Window[2].Base = 0x90000000;
  gPciBus.CacheLineDwords = 0x10;
  Nic->HookClaimed = 1;
  Nic->Attributes = 0x0300;
  Nic->SupportedAttributes |= PCI_ATTRIBUTE_CACHE_LINE_SETTABLE;
  Nic->Settings.PerrEnable = 1;
  Nic->Settings.SerrEnable = 1;
  SetReg(Nic, 0x04, 2, 0x0007);
  Leaf0->SupportedAttributes |= PCI_ATTRIBUTE_CACHE_LINE_SETTABLE;
  Leaf1->SupportedAttributes &= ~PCI_ATTRIBUTE_CACHE_LINE_SETTABLE;
  SetReg(Leaf1, 0x0C, 1, 0);
  Leaf1->Attributes = 0x2300;

  ASSERT_EQ(ProgramAllResources(R), EFI_SUCCESS);
  EXPECT_EQ(Reg(Nic, 0x04, 2) & 0x147u, 0x147u) << "decode kept, parity and SERR set";
  EXPECT_EQ(+Nic->Attributes, 0x0300u);
  EXPECT_EQ(Reg(Nic, 0x0C, 1), 0x10u);
  EXPECT_EQ(Reg(Leaf0, 0x0C, 1), 0x10u);
  EXPECT_EQ(Reg(Leaf1, 0x0C, 1), 0u) << "bit 63 clear: cache line left alone";
  EXPECT_EQ(+Leaf1->Attributes, 0x2000u) << "only the embedded-device attribute stays";
}

TEST_F(ProgrammingTest, DroppedBridgeAndItsSubtreeStayOff)
{
  Second2->Device.Dropped = 1;
  Aggregate();
  R->Window[2].Base = 0x90000000;
  Second2->Device.SupportedAttributes = 0x0700;
  SetReg(&Second2->Device, 0x04, 2, 0);
  uint32_t Windows = Reg(&Second2->Device, 0x20, 4);
  uint32_t LeafBar = Reg(Leaf2, 0x10, 4);

  ASSERT_EQ(ProgramAllResources(R), EFI_SUCCESS);
  EXPECT_EQ(Reg(&Second2->Device, 0x04, 2) & 0x7u, 0u) << "not switched on again";
  EXPECT_EQ(Reg(&Second2->Device, 0x20, 4), Windows);
  EXPECT_EQ(Reg(Leaf2, 0x10, 4), LeafBar);
  EXPECT_EQ(+Leaf2->Bar[0].Base, 0u);
  EXPECT_FALSE(Second2->Device.Programmed);
  EXPECT_FALSE(Leaf2->Programmed);
  EXPECT_TRUE(Bridge->Device.Programmed) << "the rest is programmed";
}

TEST_F(ProgrammingTest, WindowWithoutAnAddressIsNotPlacedFromZero)
{
  Aggregate();
  ASSERT_NE(+R->Window[2].Length, 0u);
  uint32_t Windows = Reg(&Bridge->Device, 0x20, 4);
  EXPECT_EQ(ProgramAllResources(R), EFI_SUCCESS);
  EXPECT_EQ(Reg(&Bridge->Device, 0x20, 4), Windows) << "bridge window left closed";
  for (PciDeviceRecord *D : {Nic, Leaf0, Leaf1, Leaf64, Leaf2}) {
    EXPECT_EQ(+D->Bar[0].Base, 0u);
    EXPECT_EQ(Reg(D, 0x04, 2) & 0x7u, 0u);
  }
}

// A list record that would start beyond its window ends the walk with an
// error, also when it happens below a bridge whose own decoding is then
// switched off without trouble.
TEST_F(ProgrammingTest, RecordBeyondItsWindowEndsTheProgramming)
{
  for (bool BelowBridge : {false, true}) {
    SCOPED_TRACE(BelowBridge ? "bridge window too small" : "root window too small");
    Aggregate();
    R->Window[2].Base = 0x90000000;
    // Smaller than what the list holds: its second record starts beyond it.
    (BelowBridge ? Bridge->Window[2] : R->Window[2]).Length = 0x1000;
    EXPECT_EQ(ProgramAllResources(R), EFI_UNSUPPORTED);
    EXPECT_FALSE(R->Device.Programmed);
    EXPECT_FALSE(Bridge->Device.Programmed);
  }
}

TEST_F(ProgrammingTest, SetDeviceAttributesStaysWithinWhatIsSupported)
{
  Leaf0->SupportedAttributes = 0x0600;  // memory and bus master, no I/O
  Leaf0->Attributes = 0;
  SetReg(Leaf0, 0x04, 2, 0);
  EXPECT_EQ(SetDeviceAttributes(Leaf0, 0x0700, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Reg(Leaf0, 0x04, 2) & 0x7u, 0x6u);
  EXPECT_EQ(+Leaf0->Attributes, 0x0600u);
  EXPECT_EQ(SetDeviceAttributes(Leaf0, 0x0400, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Reg(Leaf0, 0x04, 2) & 0x7u, 0x2u);
  EXPECT_EQ(+Leaf0->Attributes, 0x0200u);
  EXPECT_EQ(SetDeviceAttributes(&R->Device, 0x0700, TRUE), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace PciBusTest
