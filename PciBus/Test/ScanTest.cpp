// The bus scan over tables of topologies: the record tree it builds, the
// bus numbers it programs, and the functions it leaves switched off.
#include "PciBusFixture.h"

#include <map>
#include <sstream>

namespace PciBusTest {
namespace {

using namespace Machine;

// "BB:DD.F" of a record.
std::string Bdf(const PciDeviceRecord *Record)
{
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02X:%02X.%X", static_cast<unsigned>(Record->Address >> 24),
                RecordDevice(Record), RecordFunction(Record));
  return Text;
}

// The record tree below a bridge, depth first: one line per record, bridges
// with the buses their range covers, switched-off functions (marked done
// but given no handle) marked "off".
void Dump(PciBridgeRecord *Bridge, std::vector<std::string> &Lines, const std::string &Indent = "")
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    auto *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    std::string Line = Indent + Bdf(Child);
    if (HasBridgeForm(Child)) {
      PciBarRecord Range = AsBridge(Child)->BusRange;
      char Text[32];
      std::snprintf(Text, sizeof(Text), " [%02X+%u]", static_cast<unsigned>(Range.Base),
                    static_cast<unsigned>(Range.Length));
      Line += Text;
    }
    if (Child->Installed && Child->Handle == nullptr) {
      Line += " off";
    }
    Lines.push_back(Line);
    if (HasBridgeForm(Child)) {
      Dump(AsBridge(Child), Lines, Indent + "  ");
    }
  }
}

class ScanTest : public PciBusFixture {
 protected:
  std::vector<std::string> Tree(size_t RootIndex)
  {
    std::vector<std::string> Lines;
    Dump(Root(RootIndex), Lines);
    return Lines;
  }
};

// A switch, a multi-function device, the hidden devices, a bridge that is
// not a PCI bridge by class, an empty bus and an over-budget device, with
// the configuration accesses the root bridge takes at full and at refused
// widths.
class TopologyTest : public ScanTest, public ::testing::WithParamInterface<int> {};

TEST_P(TopologyTest, RecordTreeAndBusRegisters)
{
  int Refused = GetParam();
  if (Refused >= 1) {
    Host->RefuseWidth(EfiPciWidthUint32);
  }
  if (Refused >= 2) {
    Host->RefuseWidth(EfiPciWidthUint16);
  }
  PciBusSegment &Bus0 = RootBus(0);
  // Hidden by the chipset: bus 0 devices 6, 7 and 16, bus 1 device 10.
  Pci().Attach(Bus0, 6, 0, "hidden6", Function(0x0106));
  Pci().Attach(Bus0, 7, 0, "hidden7", Function(0x0107));
  Pci().Attach(Bus0, 16, 0, "hidden16", Function(0x0116));
  Pci().Attach(FixtureBridge()->Secondary(), 10, 0, "hidden1a", Function(0x011A));
  // A switch: upstream port with two downstream ports, each with an endpoint.
  PciBridge *Up = Pci().Attach(Bus0, 4, 0, "up", BridgeFunction(0x0400))->AsBridge();
  PciBridge *Down0 = Pci().Attach(Up->Secondary(), 0, 0, "down0", BridgeFunction(0x0401))->AsBridge();
  PciBridge *Down1 = Pci().Attach(Up->Secondary(), 1, 0, "down1", BridgeFunction(0x0402))->AsBridge();
  Pci().Attach(Down0->Secondary(), 0, 0, "ep0", Function(0x0410));
  Pci().Attach(Down1->Secondary(), 0, 0, "ep1", Function(0x0411));
  // Multi-function device; function 1 absent, function 2 present.
  PciFunctionDesc Mf = Function(0x0500);
  Mf.MultiFunction = true;
  Pci().Attach(Bus0, 5, 0, "mf0", Mf);
  Pci().Attach(Bus0, 5, 2, "mf2", Function(0x0502));
  // A single-function device whose function 1 must not be read.
  Pci().Attach(Bus0, 8, 0, "single", Function(0x0800));
  Pci().Attach(Bus0, 8, 1, "ghost", Function(0x0801));
  // A bridge header with another base class: numbered, not scanned below.
  PciBridge *Other = Pci().Attach(Bus0, 9, 0, "other", BridgeFunction(0x0900, 0x0B4000))->AsBridge();
  Pci().Attach(Other->Secondary(), 0, 0, "unseen", Function(0x0910));
  // A bridge with nothing below it.
  Pci().Attach(Bus0, 11, 0, "empty", BridgeFunction(0x0B00));
  // An I/O BAR of 64 KiB: more than the I/O space holds.
  PciFunction *Big = Pci().Attach(Bus0, 12, 0, "bigio", Function(0x0C00));
  Big->Poke(0x10, 4, 0x00000001);
  Big->SetMasks(0x10, 4, 0xFFFF0000, 0);
  Big->Poke(0x04, 2, 0x0003);

  Enumerate();
  const std::vector<std::string> Expected0 = {
      "00:02.0",
      "00:03.0 [01+1]",
      "  01:00.0",
      "  01:01.0",
      "00:04.0 [02+3]",
      "  02:00.0 [03+1]",
      "    03:00.0",
      "  02:01.0 [04+1]",
      "    04:00.0",
      "00:05.0",
      "00:05.2",
      "00:08.0",
      "00:09.0 [05+1]",
      "00:0B.0 [06+1]",
      "00:0C.0 off",
  };
  EXPECT_EQ(Tree(0), Expected0);
  EXPECT_EQ(Tree(1), std::vector<std::string>{"40:00.0"});

  struct BusRegisters {
    const char *Name;
    PciBridge *Bridge;
    uint8_t Primary, Secondary, Subordinate;
  };
  const BusRegisters Buses[] = {
      {"p2p", FixtureBridge(), 0, 1, 1}, {"up", Up, 0, 2, 4},        {"down0", Down0, 2, 3, 3},
      {"down1", Down1, 2, 4, 4},         {"other", Other, 0, 5, 5},
  };
  for (const BusRegisters &B : Buses) {
    SCOPED_TRACE(B.Name);
    EXPECT_EQ(B.Bridge->PrimaryBus(), B.Primary);
    EXPECT_EQ(B.Bridge->SecondaryBus(), B.Secondary);
    EXPECT_EQ(B.Bridge->SubordinateBus(), B.Subordinate);
  }
  EXPECT_EQ(*Host->BusNumbers(0), std::make_pair(uint64_t{0}, uint64_t{7}));

  // The over-budget device keeps its record but decodes nothing.
  EXPECT_EQ(Big->Peek(0x10, 4) & ~1u, 0u);
  EXPECT_EQ(Big->Command(), 0);
  PciDeviceRecord *BigRecord = Child(Root(0), 8);
  ASSERT_NE(BigRecord, nullptr);
  EXPECT_EQ(+BigRecord->Bar[0].Length, 0u);
  EXPECT_TRUE(+BigRecord->NoOptionRom);

  // Function 0 of the multi-function device lists its other function.
  PciDeviceRecord *Mf0 = Child(Root(0), 3);
  PointerVector Functions = LoadVector(&Mf0->Functions);
  ASSERT_EQ(Functions.Count, 1u);
  EXPECT_EQ(Functions.Items[0], Child(Root(0), 4));
  EXPECT_EQ(+Child(Root(0), 4)->Function0, Mf0);
}

std::string WidthName(const ::testing::TestParamInfo<int> &Info)
{
  static const char *const Names[] = {"AllWidths", "No32Bit", "Only8Bit"};
  return Names[Info.param];
}
INSTANTIATE_TEST_SUITE_P(Widths, TopologyTest, ::testing::Values(0, 1, 2), WidthName);

// Functions whose registers cannot be described are switched off, one at a
// time; the rest of the root bridge is scanned as usual.
TEST_F(ScanTest, FaultyFunctionsAreSwitchedOffNotTheScan)
{
  PciBusSegment &Bus0 = RootBus(0);
  // Header layout 7Fh.
  PciFunction *Header7F = Pci().Attach(Bus0, 8, 0, "hdr7f", Function(0x0800));
  Header7F->Poke(0x0E, 1, 0x7F);
  Header7F->Poke(0x04, 2, 0x0007);
  // A memory BAR of the reserved type 01b.
  PciFunction *BadBar = Pci().Attach(Bus0, 9, 0, "badbar", Function(0x0900));
  BadBar->Poke(0x10, 4, 0x00000002);
  BadBar->SetMasks(0x10, 4, 0xFFFFF000, 0);
  // A 64-bit BAR in the last slot: 28h after it is a read-write register
  // here, so a sizing write would show.
  std::vector<std::pair<uint16_t, uint32_t>> Writes;
  PciFunction *Last64 = Pci().Attach(Bus0, 12, 0, "last64", Function(0x0C00));
  Last64->Poke(0x24, 4, 0x00000004);
  Last64->SetMasks(0x24, 4, 0xFFFFF000, 0);
  Last64->SetMasks(0x28, 4, 0xFFFFFFFF, 0);
  Last64->Poke(0x28, 4, 0x12345678);
  Last64->SetConfigWriteHook([&Writes](PciFunction &, uint16_t Offset, uint8_t, uint32_t Value) { Writes.emplace_back(Offset, Value); });
  // The same on a bridge: its second BAR is the last one, and 18h after it
  // holds the bus numbers.
  PciBridge *Bridge64 = Pci().Attach(Bus0, 13, 0, "bridge64", BridgeFunction(0x0D00))->AsBridge();
  Bridge64->Poke(0x14, 4, 0x00000004);
  Bridge64->SetMasks(0x14, 4, 0xFFFFF000, 0);
  // And a healthy device after all of them.
  Pci().Attach(Bus0, 14, 0, "after", Function(0x0E00));

  Enumerate();
  const std::vector<std::string> Expected = {
      "00:02.0", "00:03.0 [01+1]", "  01:00.0", "  01:01.0", "00:09.0 off", "00:0C.0 off", "00:0D.0 [00+0] off",
      "00:0E.0",
  };
  EXPECT_EQ(Tree(0), Expected);
  EXPECT_EQ(Header7F->Command(), 0) << "an uninterpretable header is left with decoding off";
  EXPECT_EQ(BadBar->Command(), 0);
  for (auto [Offset, Value] : Writes) {
    EXPECT_FALSE(Offset == 0x28 && Value == 0xFFFFFFFF) << "sizing wrote the register after the last BAR";
  }
  EXPECT_NE(Bridge64->Peek(0x18, 4) & 0x00FFFF00, 0x00FFFF00u) << "bus numbers were written with all ones";
  EXPECT_EQ(Bridge64->SubordinateBus(), 0);

  // Switched-off functions get no PCI I/O protocol.
  EXPECT_EQ(PciIoHandles().size(), 5u);
}

// The root bridge's bus range bounds the numbering: a bridge handed the
// range's last bus still reaches the device on it, and once the range is
// used up a further bridge gets no bus rather than one of the next root's.
TEST_F(ScanTest, BusNumbersStayInsideTheRootsRange)
{
  BuildHost(0x01);
  PciBridge *Spare = Pci().Attach(RootBus(0), 4, 0, "spare", BridgeFunction(0x0400))->AsBridge();
  Pci().Attach(Spare->Secondary(), 0, 0, "beyond", Function(0x0410));
  Enumerate();
  const std::vector<std::string> Expected = {"00:02.0", "00:03.0 [01+1]", "  01:00.0", "  01:01.0",
                                             "00:04.0 [00+0]"};
  EXPECT_EQ(Tree(0), Expected);
  EXPECT_EQ(FixtureBridge()->SubordinateBus(), 1);
  EXPECT_EQ(Spare->SecondaryBus(), 0);
  EXPECT_EQ(Spare->SubordinateBus(), 0);
  EXPECT_EQ(*Host->BusNumbers(0), std::make_pair(uint64_t{0}, uint64_t{2}));
  EXPECT_EQ(Tree(1), std::vector<std::string>{"40:00.0"});
}

// The register routines other parts of the driver program bridges and
// decoding with.
TEST_F(ScanTest, RegisterRoutines)
{
  PciFunctionDesc RomDevice = Function(0x0400);
  RomDevice.RomSize = 0x8000;
  PciFunction *Rom = Pci().Attach(RootBus(0), 4, 0, "rom", RomDevice);
  Enumerate();
  PciBridgeRecord *Bridge = AsBridge(Find(0, 3, 0));
  PciBridge *Model = FixtureBridge();

  ASSERT_EQ(ProgramBridgeIoWindow(Bridge, 0x2000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(Model->IoWindow().Base, 0x2000u);
  EXPECT_EQ(Model->IoWindow().Limit, 0x2FFFu);
  ASSERT_EQ(ProgramBridgePmemWindow(Bridge, 0x140000000ULL, 0x100000), EFI_SUCCESS);
  EXPECT_EQ(Model->PrefetchableWindow().Base, 0x140000000ULL);
  EXPECT_EQ(Model->PrefetchableWindow().Limit, 0x1400FFFFFULL);
  CloseBridgeWindows(Bridge);
  EXPECT_GT(Model->IoWindow().Base, Model->IoWindow().Limit);
  EXPECT_GT(Model->MemoryWindow().Base, Model->MemoryWindow().Limit);
  EXPECT_GT(Model->PrefetchableWindow().Base, Model->PrefetchableWindow().Limit);

  PciDeviceRecord *RomRecord = Find(0, 4, 0);
  Rom->Poke(0x30, 4, 0x000F0000);
  ASSERT_EQ(EnableRomDecode(RomRecord), EFI_SUCCESS);
  EXPECT_TRUE(Rom->RomEnabled());
  EXPECT_EQ(Rom->Command() & 0x2, 0x2);
  ASSERT_EQ(DisableDecode(RomRecord, 3), EFI_SUCCESS);
  EXPECT_FALSE(Rom->RomEnabled());
  EXPECT_EQ(Rom->Command() & 0x2, 0);

  // Bus numbers rewritten from the records, through the whole subtree.
  Model->Poke(0x18, 4, 0);
  ASSERT_EQ(ProgramSubtreeBusNumbers(Root(0)), EFI_SUCCESS);
  EXPECT_EQ(Model->SecondaryBus(), 1);
  EXPECT_EQ(Model->SubordinateBus(), 1);
  EXPECT_TRUE(IsPrimaryFunction(RomRecord));
}

}  // namespace
}  // namespace PciBusTest
