/*
 * Exercises the simulated PCI hierarchy: register semantics, BAR sizing, bus routing, bridge
 * windows, link training, resets and capability lists. The fixture builds a small device tree but
 * leaves its bus numbers unset, so a test must number the bridges before anything below bus 0
 * answers. Registers are reached either through the platform (CF8/CFC ports or ECAM), where
 * routing applies and an unanswered read gives all ones, or directly on the function object, which
 * works even while the function is unreachable. Using both lets a test tell stored state from
 * reachability. Tests outside the fixture build a lone PciFunction with no platform.
 */
#include "Pci/PciCapabilities.h"
#include "Pci/PciTopology.h"
#include "PhysicalMemory.h"
#include "SimulatedPlatform.h"
#include "VirtualClock.h"

#include <gtest/gtest.h>

namespace {

using namespace Machine;
using namespace Machine::Pci;

// The result has no BARs, ROM or capabilities; callers add what they need before constructing a
// function from it. In particular, FindCapability on a function built from this alone returns 0.
PciFunctionDesc Endpoint(uint16_t DeviceId)
{
  PciFunctionDesc Desc;
  Desc.VendorId = 0x1E5A;
  Desc.DeviceId = DeviceId;
  Desc.ClassCode = 0x020000;
  return Desc;
}

// Starts from an endpoint description, so the class code must be replaced with that of a
// PCI-to-PCI bridge. The link speed 3 and width 8 given here are the values the link test later
// reads back from Link Status.
PciFunctionDesc Port(PciePortType Type, uint16_t DeviceId)
{
  PciFunctionDesc Desc = Endpoint(DeviceId);
  Desc.Bridge = true;
  Desc.ClassCode = 0x060400;
  PciCapabilityDesc Express;
  Express.Type = PciCapabilityDesc::Kind::PciExpress;
  Express.PortType = Type;
  Express.MaxLinkSpeed = 3;
  Express.MaxLinkWidth = 8;
  // A slot lies below a root or downstream port. An upstream port faces the root, so it has none.
  Express.SlotImplemented = Type != PciePortType::UpstreamPort;
  Desc.Capabilities.push_back(Express);
  return Desc;
}

// One root bridge (buses 0-0x7F): an endpoint on bus 0, a root port whose
// link leads to a switch (upstream port, two downstream ports), one
// endpoint below each downstream port.
class PciFixture : public ::testing::Test {
 protected:
  // Attaches from the root downwards, because each device needs the secondary bus of the bridge
  // above it. Bus numbers stay at their power-on value of 0, which the routing and listing tests
  // check before programming them.
  void SetUp() override
  {
    Platform = std::make_unique<SimulatedPlatform>(Clock, Memory);
    // The BARs programmed by the tests must fall in these ranges: I/O at 0x2000, 32-bit memory at
    // 0x90000000 and 64-bit memory at 0x4000000000. Limits are inclusive.
    auto &Root = Platform->Pci().AddRootBridge("pci0", 0, 0x00, 0x7F, {{0x1000, 0xFFFF}},
                                               {{0x90000000, 0x9FFFFFFF}, {0x4000000000ULL, 0x40FFFFFFFFULL}});
    PciHost &Host = Platform->Pci();
    PciFunctionDesc Nic = Endpoint(0x0001);
    Nic.Bars[0] = {PciBarKind::Memory32, false, 0x20000};
    Nic.Bars[2] = {PciBarKind::Io, false, 0x20};
    Nic.RomSize = 0x10000;
    // The image is far shorter than the 64 KiB ROM BAR on purpose: bytes beyond the third must
    // read as 0xFF.
    Nic.RomImage = {0x55, 0xAA, 0x20};
    OnBus0 = Host.Attach(Root.Bus, 2, 0, "nic", Nic);
    RootPort = Host.Attach(Root.Bus, 3, 0, "rp3", Port(PciePortType::RootPort, 0x0003))->AsBridge();
    Upstream = Host.Attach(RootPort->Secondary(), 0, 0, "sw-up", Port(PciePortType::UpstreamPort, 0x0010))->AsBridge();
    Down[0] = Host.Attach(Upstream->Secondary(), 0, 0, "sw-dn0", Port(PciePortType::DownstreamPort, 0x0011))->AsBridge();
    Down[1] = Host.Attach(Upstream->Secondary(), 1, 0, "sw-dn1", Port(PciePortType::DownstreamPort, 0x0011))->AsBridge();
    PciFunctionDesc Disk = Endpoint(0x0020);
    // A 64-bit BAR takes two slots, so its base is programmed through registers 0x10 (low half)
    // and 0x14 (high half).
    Disk.Bars[0] = {PciBarKind::Memory64, true, 0x100000};
    Leaf[0] = Host.Attach(Down[0]->Secondary(), 0, 0, "leaf0", Disk);
    Leaf[1] = Host.Attach(Down[1]->Secondary(), 0, 0, "leaf1", Disk);
  }

  // Two cycles: the dword written to CF8 selects the function and register, then the data goes to
  // CFC plus the register's low two bits. The latency timer at 0x0D, for example, is reached
  // through port 0xCFD. The 8-bit register number limits this route to the first 256 bytes.
  void Cf8Write(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint8_t Reg, uint8_t Width, uint32_t Value)
  {
    Platform->IoWrite(0xCF8, 4, PciCf8Address(Bus, Dev, Fn, Reg));
    Platform->IoWrite(static_cast<uint16_t>(0xCFC + (Reg & 3)), Width, Value);
  }
  uint32_t Cf8Read(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint8_t Reg, uint8_t Width)
  {
    // The address is loaded again for every read, so the result does not depend on what an earlier
    // access left in the latch.
    Platform->IoWrite(0xCF8, 4, PciCf8Address(Bus, Dev, Fn, Reg));
    return Platform->IoRead(static_cast<uint16_t>(0xCFC + (Reg & 3)), Width);
  }
  // The 16-bit register number reaches the full 4 KiB of a function, extended space included. The
  // result is cut to 32 bits, so quadword reads must call MmioRead directly. The fixed base has to
  // match the platform's default EcamBase.
  uint32_t EcamRead(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint16_t Reg, uint8_t Width)
  {
    return static_cast<uint32_t>(Platform->MmioRead(0x80000000ULL + PciEcamOffset(Bus, Dev, Fn, Reg), Width));
  }
  void EcamWrite(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint16_t Reg, uint8_t Width, uint32_t Value)
  {
    Platform->MmioWrite(0x80000000ULL + PciEcamOffset(Bus, Dev, Fn, Reg), Width, Value);
  }
  // One dword write sets three byte registers: primary in bits 0-7, secondary in 8-15, subordinate
  // in 16-23. Buses 0, 1, 4 give 0x00040100. It goes straight to the bridge, so it works before
  // the bridge can be reached by routing.
  void SetBuses(PciBridge *Bridge, uint8_t Primary, uint8_t Secondary, uint8_t Subordinate)
  {
    Bridge->ConfigWrite(PCI_PRIMARY_BUS, 4, Primary | (Secondary << 8) | (Subordinate << 16));
  }
  // Numbers the tree depth first. A subordinate number must cover the highest bus below the
  // bridge, hence 4 for both the root port and the switch's upstream port. Bus 2 is the one inside
  // the switch; the leaves end up on buses 3 and 4.
  void NumberAllBuses()
  {
    SetBuses(RootPort, 0, 1, 4);
    SetBuses(Upstream, 1, 2, 4);
    SetBuses(Down[0], 2, 3, 3);
    SetBuses(Down[1], 2, 4, 4);
  }

  // Clock and Memory must be declared before Platform, which keeps references to them: members are
  // destroyed in reverse order, so the platform goes first.
  VirtualClock Clock;
  PhysicalMemory Memory;
  std::unique_ptr<SimulatedPlatform> Platform;
  // Pointers returned by Attach; the fixture does not own them and must not delete them.
  PciFunction *OnBus0 = nullptr;
  PciBridge *RootPort = nullptr;
  PciBridge *Upstream = nullptr;
  PciBridge *Down[2] = {};
  PciFunction *Leaf[2] = {};
};

TEST_F(PciFixture, RegisterMasksGiveReadOnlyReadWriteAndWriteOneToClear)
{
  // Identity registers do not change.
  EcamWrite(0, 2, 0, PCI_VENDOR_ID, 4, 0x12345678);
  EXPECT_EQ(EcamRead(0, 2, 0, PCI_VENDOR_ID, 4), 0x00011E5Au);
  // Command keeps only its implemented bits.
  EcamWrite(0, 2, 0, PCI_COMMAND, 2, 0xFFFF);
  // 0x0547 is bits 0, 1, 2, 6, 8 and 10: I/O, memory, bus master, parity response, SERR and
  // interrupt disable.
  EXPECT_EQ(EcamRead(0, 2, 0, PCI_COMMAND, 2), 0x0547u);
  // Status error bits: set by the device, cleared by writing 1, untouched by 0.
  OnBus0->Poke(PCI_STATUS, 2, 0xF900);
  EcamWrite(0, 2, 0, PCI_STATUS, 2, 0x2000);
  // 0xF900 with bit 13 cleared is 0xD900; the other error bits were written as 0 and so survive.
  EXPECT_EQ(EcamRead(0, 2, 0, PCI_STATUS, 2), 0xD900u);
  EcamWrite(0, 2, 0, PCI_STATUS, 2, 0x0000);
  EXPECT_EQ(EcamRead(0, 2, 0, PCI_STATUS, 2), 0xD900u);
  // A byte write to the status register's upper byte clears only that lane.
  EcamWrite(0, 2, 0, PCI_STATUS + 1, 1, 0xFF);
  EXPECT_EQ(EcamRead(0, 2, 0, PCI_STATUS, 2), 0x0000u);

  // A custom register with mixed bits.
  OnBus0->Poke(0xA0, 4, 0xFF00FF00);
  // The first mask marks the read/write bits, the second those cleared by writing 1; bits in
  // neither are read-only. The masks come after the Poke, which has already stored the starting
  // value.
  OnBus0->SetMasks(0xA0, 4, 0x0000FFFF, 0xFF000000);
  OnBus0->ConfigWrite(0xA0, 4, 0x0F001234);
  // By byte: 0xFF loses the 0x0F written to it and leaves 0xF0, the read-only 0x00 stays, and the
  // low word takes 0x1234.
  EXPECT_EQ(OnBus0->ConfigRead(0xA0, 4), 0xF0001234u);

  // Misaligned accesses are not decoded.
  EXPECT_EQ(OnBus0->ConfigRead(0x01, 2), 0xFFFFu);
  EXPECT_EQ(OnBus0->ConfigRead(0xFFE, 4), 0xFFFFFFFFu);
}

// After all ones are written, the address bits below the size read 0 and the type bits keep their
// fixed value, so software can derive the size. A prefetchable 1 MiB BAR gives 0xFFF00000 plus 8.
// For 8 GiB no address bit is left in the low half, which shows just the type bits 0xC, and the
// size appears in the high half as 0xFFFFFFFE.
TEST(PciBar, SizingReadsBackTheSizeMaskAndTypeBits)
{
  struct Case {
    const char *Name;
    PciBarDesc Bar;
    uint32_t Low, High;  // what all ones read back as
  } Cases[] = {
      {"mem32 4K", {PciBarKind::Memory32, false, 0x1000}, 0xFFFFF000, 0},
      {"mem32 pref 1M", {PciBarKind::Memory32, true, 0x100000}, 0xFFF00008, 0},
      {"mem64 16K", {PciBarKind::Memory64, false, 0x4000}, 0xFFFFC004, 0xFFFFFFFF},
      {"mem64 pref 8G", {PciBarKind::Memory64, true, 0x200000000ULL}, 0x0000000C, 0xFFFFFFFE},
      {"io 32", {PciBarKind::Io, false, 0x20}, 0xFFFFFFE1, 0},
      {"io 256", {PciBarKind::Io, false, 0x100}, 0xFFFFFF01, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciFunctionDesc Desc = Endpoint(0x1);
    // Slot 1 is register 0x14, with 0x18 as the upper half of a 64-bit BAR. Slot 0 stays empty so
    // that the check at the end of the loop has an unimplemented BAR to probe.
    Desc.Bars[1] = C.Bar;
    PciFunction F("f", Desc);
    F.ConfigWrite(0x14, 4, 0xFFFFFFFF);
    if (C.Bar.Kind == PciBarKind::Memory64) F.ConfigWrite(0x18, 4, 0xFFFFFFFF);
    EXPECT_EQ(F.ConfigRead(0x14, 4), C.Low);
    if (C.Bar.Kind == PciBarKind::Memory64) {
      EXPECT_EQ(F.ConfigRead(0x18, 4), C.High);
    }
    // Unimplemented BARs read 0 whatever is written.
    F.ConfigWrite(0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(F.ConfigRead(0x10, 4), 0u);
  }

  PciFunctionDesc Desc = Endpoint(0x1);
  Desc.RomSize = 0x8000;
  PciFunction Rom("rom", Desc);
  // Bit 0 of the ROM register is the decode enable, not an address bit. Sizing with it left at 0
  // avoids turning the ROM on.
  Rom.ConfigWrite(PCI_ROM_ADDRESS, 4, 0xFFFFFFFE);
  EXPECT_EQ(Rom.ConfigRead(PCI_ROM_ADDRESS, 4), 0xFFFF8000u) << "enable bit is written separately";
  Rom.ConfigWrite(PCI_ROM_ADDRESS, 4, 0xFFFFFFFF);
  EXPECT_EQ(Rom.ConfigRead(PCI_ROM_ADDRESS, 4), 0xFFFF8001u);
}

// Descriptions are validated by the constructor. A size of 0x3000 cannot be expressed as an
// address mask, an I/O BAR is limited to 256 bytes and has no prefetchable bit, and a 64-bit BAR
// in slot 5 would have no following slot for its upper half.
TEST(PciBar, RejectsImpossibleDescriptions)
{
  struct Case {
    const char *Name;
    PciBarDesc Bar;
    int Slot;
  } Cases[] = {{"not a power of two", {PciBarKind::Memory32, false, 0x3000}, 0},
               {"io too large", {PciBarKind::Io, false, 0x200}, 0},
               {"io prefetchable", {PciBarKind::Io, true, 0x10}, 0},
               {"mem64 in the last slot", {PciBarKind::Memory64, false, 0x1000}, 5}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciFunctionDesc Desc = Endpoint(0x1);
    Desc.Bars[C.Slot] = C.Bar;
    EXPECT_THROW(PciFunction("f", Desc), std::invalid_argument);
  }
}

TEST_F(PciFixture, EcamAndConfigPortsReachTheSameRegisters)
{
  // Three of the five targets sit behind bridges and answer only once the buses are numbered.
  NumberAllBuses();
  struct Target {
    uint8_t Bus, Dev;
  } Targets[] = {{0, 2}, {0, 3}, {1, 0}, {2, 1}, {4, 0}};
  for (const Target &T : Targets) {
    SCOPED_TRACE(testing::Message() << "bus " << int(T.Bus) << " dev " << int(T.Dev));
    for (uint8_t Reg = 0; Reg < 0x40; Reg += 4) {
      EXPECT_EQ(Cf8Read(T.Bus, T.Dev, 0, Reg, 4), EcamRead(T.Bus, T.Dev, 0, Reg, 4)) << "reg " << int(Reg);
    }
    // Written one way, read the other, also in bytes and words at CFC+n.
    Cf8Write(T.Bus, T.Dev, 0, PCI_INTERRUPT_LINE, 1, 0x0B);
    EXPECT_EQ(EcamRead(T.Bus, T.Dev, 0, PCI_INTERRUPT_LINE, 1), 0x0Bu);
    // One word covers two byte registers: 0x10 lands in the cache line size at 0x0C and 0x40 in
    // the latency timer at 0x0D. Reading them back singly checks the byte lanes.
    EcamWrite(T.Bus, T.Dev, 0, PCI_CACHE_LINE_SIZE, 2, 0x4010);
    EXPECT_EQ(Cf8Read(T.Bus, T.Dev, 0, PCI_CACHE_LINE_SIZE, 1), 0x10u);
    EXPECT_EQ(Cf8Read(T.Bus, T.Dev, 0, PCI_LATENCY_TIMER, 1), 0x40u);
    EXPECT_EQ(Cf8Read(T.Bus, T.Dev, 0, PCI_CACHE_LINE_SIZE + 2, 2), EcamRead(T.Bus, T.Dev, 0, 0x0E, 2));
  }
  // Extended space is ECAM-only; a quadword ECAM read is two dwords.
  EXPECT_EQ(EcamRead(4, 0, 0, 0x100, 4), Leaf[1]->ConfigRead(0x100, 4));
  EXPECT_EQ(Platform->MmioRead(0x80000000ULL + PciEcamOffset(0, 2, 0, 0), 8),
            uint64_t{OnBus0->ConfigRead(0, 4)} | (uint64_t{OnBus0->ConfigRead(4, 4)} << 32));

  // Without the enable bit CFC reads all ones and writes go nowhere.
  Platform->IoWrite(0xCF8, 4, PciCf8Address(0, 2, 0, PCI_INTERRUPT_LINE) & 0x7FFFFFFF);
  EXPECT_EQ(Platform->IoRead(0xCFC, 4), 0xFFFFFFFFu);
  Platform->IoWrite(0xCFC, 1, 0x05);
  // 0x0B is what the loop above wrote to this function. Seeing it instead of 0x05 shows that the
  // disabled write was dropped.
  EXPECT_EQ(EcamRead(0, 2, 0, PCI_INTERRUPT_LINE, 1), 0x0Bu);
  // A byte write to CF8 does not load the latch (and 0xCF9 is the reset port).
  Platform->IoWrite(0xCF8, 4, PciCf8Address(0, 2, 0, 0));
  Platform->IoWrite(0xCF8, 1, 0x00);
  EXPECT_EQ(Platform->IoRead(0xCF8, 4), PciCf8Address(0, 2, 0, 0));

  EXPECT_GT(Platform->Counts("pci-ecam").Reads, 0u);
  EXPECT_GT(Platform->Counts("pci-cf8").Writes, 0u);
  EXPECT_GT(Platform->Counts("leaf1").ConfigReads, 0u);
}

TEST_F(PciFixture, BridgesRouteByTheirBusNumbers)
{
  // Power-on: bridges have bus numbers 0, nothing behind them answers.
  EXPECT_EQ(EcamRead(1, 0, 0, 0, 4), 0xFFFFFFFFu);
  // Absent functions on a present bus read all ones.
  EXPECT_EQ(EcamRead(0, 2, 1, 0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(EcamRead(0, 7, 0, 0, 4), 0xFFFFFFFFu);

  // Secondary and subordinate are both 1, so the root port passes on bus 1 and nothing deeper.
  SetBuses(RootPort, 0, 1, 1);
  EXPECT_EQ(EcamRead(1, 0, 0, PCI_DEVICE_ID, 2), 0x0010u);
  // Bus 2 is outside the root port's range yet.
  EXPECT_EQ(EcamRead(2, 0, 0, 0, 4), 0xFFFFFFFFu);

  NumberAllBuses();
  EXPECT_EQ(EcamRead(2, 0, 0, PCI_DEVICE_ID, 2), 0x0011u);
  EXPECT_EQ(EcamRead(2, 1, 0, PCI_DEVICE_ID, 2), 0x0011u);
  EXPECT_EQ(EcamRead(3, 0, 0, PCI_DEVICE_ID, 2), 0x0020u);
  EXPECT_EQ(EcamRead(4, 0, 0, PCI_DEVICE_ID, 2), 0x0020u);
  // Below a PCI Express port only device 0 exists.
  EXPECT_EQ(EcamRead(1, 1, 0, 0, 4), 0xFFFFFFFFu);
  // Above the root bridge's bus range: nobody.
  EXPECT_EQ(EcamRead(0x80, 0, 0, 0, 4), 0xFFFFFFFFu);

  // Narrowing a downstream port's subordinate bus cuts off what is beyond it.
  SetBuses(Down[1], 2, 4, 4);
  SetBuses(Upstream, 1, 2, 3);
  // The downstream port still claims bus 4, but the upstream port now stops at 3, so the cycle
  // never gets that far. Every bridge on the path has to agree.
  EXPECT_EQ(EcamRead(4, 0, 0, 0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(EcamRead(3, 0, 0, PCI_DEVICE_ID, 2), 0x0020u);

  // A bridge whose secondary bus is not above its own bus claims nothing.
  SetBuses(RootPort, 0, 0, 4);
  // Bus 1 does lie within 0-4, so it is the rule on the secondary number, not the range, that
  // rejects it.
  EXPECT_EQ(EcamRead(1, 0, 0, 0, 4), 0xFFFFFFFFu);
}

TEST_F(PciFixture, MemoryAndIoCyclesFollowBarsAndBridgeWindows)
{
  NumberAllBuses();
  // Endpoint on bus 0: BAR0 at 0x90000000, I/O BAR at 0x2000, ROM at 0x90100000.
  OnBus0->ConfigWrite(0x10, 4, 0x90000000);
  // Register 0x18 is BAR 2, the I/O BAR of this device.
  OnBus0->ConfigWrite(0x18, 4, 0x2000);
  OnBus0->ConfigWrite(PCI_ROM_ADDRESS, 4, 0x90100000);
  EXPECT_EQ(Platform->MmioRead(0x90000010, 4), 0xFFFFFFFFu) << "memory decode off";
  // A programmed BAR decodes nothing until the matching command bit is set, one for memory and one
  // for I/O.
  OnBus0->ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
  Platform->MmioWrite(0x90000010, 4, 0xCAFEF00D);
  EXPECT_EQ(Platform->MmioRead(0x90000010, 4), 0xCAFEF00Du);
  Platform->IoWrite(0x2004, 2, 0xBEEF);
  EXPECT_EQ(Platform->IoRead(0x2004, 2), 0xBEEFu);
  // The ROM decodes only once its enable bit is set too; past the image it reads erased.
  EXPECT_EQ(Platform->MmioRead(0x90100000, 2), 0xFFFFu);
  OnBus0->ConfigWrite(PCI_ROM_ADDRESS, 4, 0x90100001);
  EXPECT_EQ(Platform->MmioRead(0x90100000, 2), 0xAA55u);
  // The last image byte, 0x20, is the low byte; the high byte lies past the image and reads 0xFF.
  EXPECT_EQ(Platform->MmioRead(0x90100002, 2), 0xFF20u);
  Platform->MmioWrite(0x90100000, 1, 0);
  EXPECT_EQ(Platform->MmioRead(0x90100000, 1), 0x55u) << "the ROM is read-only";
  // The five are the BAR0 read, the I/O read and three ROM reads. The two attempts made while
  // decoding was off are not counted, so adding a read above changes this number.
  EXPECT_EQ(Platform->Counts("nic").Reads, 5u) << "cycles nobody decoded are not the device's";

  // Leaf 1 (bus 4) with a 64-bit BAR above 4 GiB, reached through three
  // bridges' prefetchable windows.
  Leaf[1]->ConfigWrite(0x10, 4, 0x00000000);
  Leaf[1]->ConfigWrite(0x14, 4, 0x40);
  Leaf[1]->ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  for (PciBridge *Bridge : {RootPort, Upstream, Down[1]}) {
    // The low word is the base and the high word the limit, each holding address bits 31-20 in its
    // upper 12 bits. The limit's low 20 bits count as ones. With 0x40 in both upper registers the
    // window is 0x4000000000 to 0x40FFFFFFFF.
    Bridge->ConfigWrite(PCI_PREF_MEMORY_BASE, 4, 0xFFF00000 | 0x0000);  // 0x..00000000 - 0x..FFFFFFFF
    Bridge->ConfigWrite(PCI_PREF_BASE_UPPER32, 4, 0x40);
    Bridge->ConfigWrite(PCI_PREF_LIMIT_UPPER32, 4, 0x40);
  }
  // The leaf's own memory enable is already set, so it is the bridges that block this read.
  EXPECT_EQ(Platform->MmioRead(0x4000000000ULL, 4), 0xFFFFFFFFu) << "bridges forward nothing before memory enable";
  for (PciBridge *Bridge : {RootPort, Upstream, Down[1]}) Bridge->ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  Platform->MmioWrite(0x4000000008ULL, 8, 0x1122334455667788ULL);
  EXPECT_EQ(Platform->MmioRead(0x4000000008ULL, 8), 0x1122334455667788ULL);
  // An eight-byte write counts as one access.
  EXPECT_EQ(Platform->Counts("leaf1").Writes, 1u);
  // Closing the downstream port's window hides the BAR again.
  Down[1]->ConfigWrite(PCI_PREF_MEMORY_BASE, 4, 0x0000FFF0);
  // The base is now 0x40FFF00000 and the limit 0x40000FFFFF. A base above the limit means a closed
  // window.
  EXPECT_EQ(Platform->MmioRead(0x4000000008ULL, 4), 0xFFFFFFFFu);
  EXPECT_EQ(RootPort->PrefetchableWindow().Base, 0x4000000000ULL);
  EXPECT_EQ(RootPort->PrefetchableWindow().Limit, 0x40FFFFFFFFULL);
}

TEST_F(PciFixture, LinkDisableAndRetrainFollowTheVirtualClock)
{
  NumberAllBuses();
  // Link and slot registers sit at fixed offsets from the capability, so its position is looked up
  // instead of assumed.
  uint16_t Cap = RootPort->FindCapability(PCI_CAP_ID_EXP);
  ASSERT_NE(Cap, 0);
  EXPECT_EQ(Cap, RootPort->PcieCapability());
  uint16_t Status = static_cast<uint16_t>(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2));
  // Bits 0-3 hold the current speed and bits 4-9 the width, both taken from the port's
  // description.
  EXPECT_EQ(Status & 0xF, 3);
  EXPECT_EQ((Status >> 4) & 0x3F, 8);
  EXPECT_TRUE(Status & PCI_EXP_LNKSTA_DLLLA);
  EXPECT_FALSE(Status & PCI_EXP_LNKSTA_LT);
  EXPECT_TRUE(EcamRead(0, 3, 0, Cap + PCI_EXP_SLTSTA, 2) & PCI_EXP_SLTSTA_PDS);

  // Retrain: Link Training reads 1 for the training time, Retrain Link reads 0.
  RootPort->SetLinkTrainingTime(500000);
  EcamWrite(0, 3, 0, Cap + PCI_EXP_LNKCTL, 2, PCI_EXP_LNKCTL_RL);
  EXPECT_EQ(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_RL, 0u);
  EXPECT_TRUE(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_LT);
  // Stops one nanosecond short of the 500000 set above; the next step of 1 lands exactly on the
  // end of training, so both sides of the boundary are checked.
  Clock.Advance(499999);
  EXPECT_TRUE(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_LT);
  Clock.Advance(1);
  Status = static_cast<uint16_t>(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2));
  EXPECT_FALSE(Status & PCI_EXP_LNKSTA_LT);
  EXPECT_TRUE(Status & PCI_EXP_LNKSTA_DLLLA);
  EXPECT_TRUE(Status & PCI_EXP_LNKSTA_LBMS) << "a finished retrain reports a bandwidth change";
  // The bandwidth status bit stays set until software writes 1 to it.
  EcamWrite(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_LBMS);
  EXPECT_FALSE(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_LBMS);

  // Link Disable hides everything below the port.
  EcamWrite(0, 3, 0, Cap + PCI_EXP_LNKCTL, 2, PCI_EXP_LNKCTL_LD);
  EXPECT_FALSE(EcamRead(0, 3, 0, Cap + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_DLLLA);
  EXPECT_EQ(EcamRead(1, 0, 0, 0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(EcamRead(3, 0, 0, 0, 4), 0xFFFFFFFFu);
  // Re-enabling trains the link again before the devices come back.
  EcamWrite(0, 3, 0, Cap + PCI_EXP_LNKCTL, 2, 0);
  // Training takes another 500000 ns after the link is enabled, and the switch stays hidden for
  // that time.
  EXPECT_EQ(EcamRead(1, 0, 0, 0, 4), 0xFFFFFFFFu);
  Clock.Advance(500000);
  EXPECT_EQ(EcamRead(1, 0, 0, PCI_DEVICE_ID, 2), 0x0010u);

  // Endpoints have no Link Disable or Retrain Link bits.
  uint16_t LeafCap = Leaf[0]->FindCapability(PCI_CAP_ID_EXP);
  EXPECT_EQ(LeafCap, 0) << "the leaf was built without one";
  uint16_t UpCap = Upstream->PcieCapability();
  // An upstream port does not control the link above it, so these two bits must not stick even
  // when all ones are written.
  Upstream->ConfigWrite(UpCap + PCI_EXP_LNKCTL, 2, 0xFFFF);
  EXPECT_EQ(Upstream->ConfigRead(UpCap + PCI_EXP_LNKCTL, 2) & (PCI_EXP_LNKCTL_LD | PCI_EXP_LNKCTL_RL), 0u);
}

TEST_F(PciFixture, ResetsReturnFunctionsToPowerOn)
{
  NumberAllBuses();
  // Program something below the root port: a leaf's BAR and its contents.
  Leaf[0]->ConfigWrite(0x10, 4, 0x00000000);
  Leaf[0]->ConfigWrite(0x14, 4, 0x40);
  Leaf[0]->ConfigWrite(PCI_INTERRUPT_LINE, 1, 0x0A);
  // While secondary bus reset is asserted nothing below answers.
  EcamWrite(0, 3, 0, PCI_BRIDGE_CONTROL, 2, PCI_BRIDGE_CTL_BUS_RESET);
  EXPECT_EQ(EcamRead(1, 0, 0, 0, 4), 0xFFFFFFFFu);
  // Reads the function directly, since routing cannot reach it now. The settings are lost when the
  // reset bit goes back to 0, not when it is set.
  EXPECT_EQ(Leaf[0]->ConfigRead(PCI_INTERRUPT_LINE, 1), 0x0Au) << "held until the reset is released";
  EcamWrite(0, 3, 0, PCI_BRIDGE_CONTROL, 2, 0);
  // Released: the switch lost its bus numbers, the leaf its settings; the
  // root port itself keeps its own.
  EXPECT_EQ(Upstream->SecondaryBus(), 0);
  EXPECT_EQ(Leaf[0]->ConfigRead(PCI_INTERRUPT_LINE, 1), 0u);
  EXPECT_EQ(Leaf[0]->BarBase(0), 0u);
  EXPECT_EQ(RootPort->SecondaryBus(), 1);
  EXPECT_EQ(EcamRead(1, 0, 0, PCI_DEVICE_ID, 2), 0x0010u);
  // The root port still forwards buses 1-4, but the upstream port has lost its range, so bus 3 has
  // no route until the switch is numbered again.
  EXPECT_EQ(EcamRead(3, 0, 0, 0, 4), 0xFFFFFFFFu);

  // Function-level reset of an endpoint: Initiate FLR resets it and reads 0.
  PciFunctionDesc Desc = Endpoint(0x77);
  PciCapabilityDesc Express;
  Express.Type = PciCapabilityDesc::Kind::PciExpress;
  Desc.Capabilities.push_back(Express);
  Desc.Bars[0] = {PciBarKind::Memory32, false, 0x1000};
  // With no bus above it, this function is driven directly; Write and Read take the full memory
  // address and still depend on the BAR and the memory enable.
  PciFunction F("flr", Desc);
  uint16_t Cap = F.PcieCapability();
  EXPECT_TRUE(F.ConfigRead(Cap + PCI_EXP_DEVCAP, 4) & PCI_EXP_DEVCAP_FLR);
  F.ConfigWrite(0x10, 4, 0x90000000);
  F.ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  F.Write(0x90000000, 4, 0x12345678);
  F.ConfigWrite(Cap + PCI_EXP_DEVCTL, 2, 0x2810 | PCI_EXP_DEVCTL_BCR_FLR);
  EXPECT_EQ(F.ConfigRead(PCI_COMMAND, 2), 0u);
  EXPECT_EQ(F.ConfigRead(0x10, 4), 0u);
  EXPECT_EQ(F.ConfigRead(Cap + PCI_EXP_DEVCTL, 2), 0x2810u);
  // The reset cleared the BAR and the command register, so both must be programmed again before
  // the contents can be read.
  F.ConfigWrite(0x10, 4, 0x90000000);
  F.ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  EXPECT_EQ(F.Read(0x90000000, 4), 0u) << "BAR contents are gone too";
}

TEST_F(PciFixture, ReachableFunctionsAreListedWhereRoutingFindsThem)
{
  auto List = [&] {
    std::vector<std::string> Out;
    Platform->Pci().ForEachReachable([&](const PciLocation &At, PciFunction &F) {
      Out.push_back(std::to_string(At.Bus) + ":" + std::to_string(At.Device) + "." + std::to_string(At.Function) +
                    " " + F.Name());
    });
    return Out;
  };
  // Both bridges and endpoints are reported. The root port itself is on bus 0 and shows up even
  // while nothing behind it can be reached.
  EXPECT_EQ(List(), (std::vector<std::string>{"0:2.0 nic", "0:3.0 rp3"}));
  NumberAllBuses();
  // The walk is depth first: leaf0 on bus 3 comes before the second downstream port on bus 2. The
  // comparison depends on that order.
  EXPECT_EQ(List(), (std::vector<std::string>{"0:2.0 nic", "0:3.0 rp3", "1:0.0 sw-up", "2:0.0 sw-dn0", "3:0.0 leaf0",
                                              "2:1.0 sw-dn1", "4:0.0 leaf1"}));
  // A downstream port whose bus range lies outside its parent's is not reached.
  SetBuses(Down[1], 2, 6, 6);
  // Bus 6 is outside the upstream port's range of 2-4, so leaf1 drops out. The downstream port
  // itself remains, because it sits on bus 2.
  EXPECT_EQ(List(), (std::vector<std::string>{"0:2.0 nic", "0:3.0 rp3", "1:0.0 sw-up", "2:0.0 sw-dn0", "3:0.0 leaf0",
                                              "2:1.0 sw-dn1"}));
}

TEST(PciCapabilities, ListsAreLinkedAndMasksAreSane)
{
  PciFunctionDesc Desc = Endpoint(0x42);
  using K = PciCapabilityDesc::Kind;
  // The first four kinds go into the standard list and the last four into the extended one. Both
  // walks below expect the order given here.
  for (K Kind : {K::PowerManagement, K::Msi, K::MsiX, K::PciExpress, K::Aer, K::Acs, K::Ari, K::SrIov}) {
    PciCapabilityDesc C;
    C.Type = Kind;
    C.MsiVectors = 8;
    C.MsixTableSize = 64;
    C.MsixTableBar = 2;
    C.TotalVfs = 16;
    C.VfBars[0] = {PciBarKind::Memory64, true, 0x4000};
    Desc.Capabilities.push_back(C);
  }
  PciFunction F("caps", Desc);
  EXPECT_TRUE(F.ConfigRead(PCI_STATUS, 2) & PCI_STATUS_CAP_LIST);
  // Walk the standard list the way a bus driver does.
  std::vector<uint8_t> Ids;
  for (uint8_t At = static_cast<uint8_t>(F.ConfigRead(PCI_CAPABILITY_LIST, 1)); At != 0;
       At = static_cast<uint8_t>(F.ConfigRead(At + 1, 1))) {
    // Capabilities start after the 64-byte header. A fatal assertion is used so that a bad link
    // ends the walk instead of being followed.
    ASSERT_GE(At, 0x40);
    ASSERT_EQ(At % 4, 0);
    Ids.push_back(static_cast<uint8_t>(F.ConfigRead(At, 1)));
  }
  EXPECT_EQ(Ids, (std::vector<uint8_t>{PCI_CAP_ID_PM, PCI_CAP_ID_MSI, PCI_CAP_ID_MSIX, PCI_CAP_ID_EXP}));
  std::vector<uint16_t> Extended;
  // The extended list starts at 0x100. A header has the ID in bits 0-15 and the next offset in
  // bits 20-31, with 0 ending the list.
  for (uint16_t At = 0x100; At != 0;) {
    uint32_t Header = F.ConfigRead(At, 4);
    Extended.push_back(static_cast<uint16_t>(Header & 0xFFFF));
    At = static_cast<uint16_t>(Header >> 20);
  }
  EXPECT_EQ(Extended, (std::vector<uint16_t>{PCI_EXT_CAP_ID_ERR, PCI_EXT_CAP_ID_ACS, PCI_EXT_CAP_ID_ARI,
                                             PCI_EXT_CAP_ID_SRIOV}));

  uint16_t Msi = F.FindCapability(PCI_CAP_ID_MSI);
  uint16_t MsiX = F.FindCapability(PCI_CAP_ID_MSIX);
  uint16_t Pm = F.FindCapability(PCI_CAP_ID_PM);
  uint16_t Exp = F.FindCapability(PCI_CAP_ID_EXP);
  uint16_t Aer = F.FindExtendedCapability(PCI_EXT_CAP_ID_ERR);
  uint16_t Sriov = F.FindExtendedCapability(PCI_EXT_CAP_ID_SRIOV);
  // Before is poked in, Write goes through the masks and After is the expected result. For MSI
  // control, 0x0086 means 64-bit and 8 vectors; all ones add the enable bit and the three
  // multiple-message bits (0x71), giving 0x00F7. For power management, 0x8003 clears the status
  // bit and sets state 3, while the read-only 0x0008 remains, giving 0x000B. The MSI-X size field
  // holds the count minus one, so 64 entries read as 0x3F.
  struct Case {
    const char *Name;
    uint16_t Offset;
    uint8_t Width;
    uint32_t Before;  // stored first (as the device would set it)
    uint32_t Write;
    uint32_t After;
  } Cases[] = {
      // 8 vectors capable, 64-bit: enable and multiple-message enable programmable.
      {"MSI control", static_cast<uint16_t>(Msi + 2), 2, 0x0086, 0xFFFF, 0x00F7},
      {"MSI address is dword aligned", static_cast<uint16_t>(Msi + 4), 4, 0, 0xFEE00003, 0xFEE00000},
      {"MSI-X table size is read-only", static_cast<uint16_t>(MsiX + 2), 2, 0x003F, 0xFFFF, 0xC03F},
      {"PM: PME_Status W1C, power state RW", static_cast<uint16_t>(Pm + 4), 2, 0x8008, 0x8003, 0x000B},
      {"PCIe device status W1C", static_cast<uint16_t>(Exp + PCI_EXP_DEVSTA), 2, 0x000F, 0x0005, 0x000A},
      {"AER uncorrectable status W1C", static_cast<uint16_t>(Aer + 4), 4, 0x00100010, 0x00000010, 0x00100000},
      {"AER uncorrectable mask RW", static_cast<uint16_t>(Aer + 8), 4, 0, 0xFFFFFFFF, 0x07FFF030},
      {"SR-IOV TotalVFs read-only", static_cast<uint16_t>(Sriov + 0x0E), 2, 16, 0, 16},
      {"SR-IOV NumVFs RW", static_cast<uint16_t>(Sriov + 0x10), 2, 0, 4, 4},
      {"SR-IOV VF BAR sizes like a BAR", static_cast<uint16_t>(Sriov + 0x24), 4, 0x0C, 0xFFFFFFFF, 0xFFFFC00C},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    F.Poke(C.Offset, C.Width, C.Before);
    F.ConfigWrite(C.Offset, C.Width, C.Write);
    EXPECT_EQ(F.ConfigRead(C.Offset, C.Width), C.After);
  }
  // The low three bits of the table register name the BAR that holds the table, here the 2 set in
  // the description.
  EXPECT_EQ(F.ConfigRead(MsiX + 4, 4) & 7, 2u) << "table BIR";
}

// Extended capabilities live from 0x100 upwards, a space that comes with PCI Express. A
// description that asks for one without the PCI Express capability is refused at construction.
TEST(PciCapabilities, ExtendedOnesNeedPciExpress)
{
  PciFunctionDesc Desc = Endpoint(0x42);
  PciCapabilityDesc Aer;
  Aer.Type = PciCapabilityDesc::Kind::Aer;
  Desc.Capabilities.push_back(Aer);
  EXPECT_THROW(PciFunction("f", Desc), std::invalid_argument);
}

}  // namespace
