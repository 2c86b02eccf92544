// Interrupt routing: board records matched to the enumerated functions,
// the per-device entries, and the two tables written back to the board
// protocol, compared byte for byte.
#include "PciBusFixture.h"

#include <cstring>

namespace PciBusTest {
namespace {

using namespace Machine;

EFI_GUID gIsaIrqMaskGuid = {0xFC8BE767, 0x89F1, 0x4D6E, {0x80, 0x99, 0x6F, 0x02, 0x1E, 0xBC, 0x87, 0xCC}};

struct Pin {
  uint8_t Link;
  uint16_t Bitmap;
  uint8_t Apic0, Apic1;
};

void SetPins(BoardPciRecord &R, std::initializer_list<Pin> Pins)
{
  size_t I = 0;
  for (const Pin &P : Pins) {
    R.Pirq[I].Link = P.Link;
    R.Pirq[I].IrqBitmap = P.Bitmap;
    R.Apic[I][0] = P.Apic0;
    R.Apic[I][1] = P.Apic1;
    I++;
  }
}

// One PIRQ entry and one APIC entry, as the tables hold them.
void AddEntry(std::vector<uint8_t> &Pirq, std::vector<uint8_t> &Apic, uint8_t Bus, uint8_t Device,
              std::array<Pin, 4> Pins, uint8_t Slot)
{
  Pirq.push_back(Bus);
  Pirq.push_back(static_cast<uint8_t>(Device << 3));
  for (const Pin &P : Pins) {
    Pirq.push_back(P.Link);
    Pirq.push_back(static_cast<uint8_t>(P.Bitmap));
    Pirq.push_back(static_cast<uint8_t>(P.Bitmap >> 8));
  }
  Pirq.push_back(Slot);
  Pirq.push_back(0);
  Apic.push_back(Bus);
  Apic.push_back(Device);
  for (const Pin &P : Pins) {
    Apic.push_back(P.Apic0);
    Apic.push_back(P.Apic1);
  }
  Apic.push_back(0);
}

class RoutingTest : public PciBusFixture {
 protected:
  void SetUp() override
  {
    PciBusFixture::SetUp();
    PciFunctionDesc Inner = BridgeFunction(0x0102);
    PciBridge *InnerBridge = Pci().Attach(FixtureBridge()->Secondary(), 2, 0, "inner", Inner)->AsBridge();
    PciFunctionDesc Leaf = Function(0x0203);
    Leaf.InterruptPin = 1;
    Pci().Attach(InnerBridge->Secondary(), 3, 0, "deep", Leaf);
    PciFunctionDesc Mf0 = Function(0x0500);
    Mf0.MultiFunction = true;
    Mf0.InterruptPin = 1;
    PciFunctionDesc Mf1 = Function(0x0501);
    Mf1.InterruptPin = 2;
    Pci().Attach(RootBus(0), 5, 0, "mf0", Mf0);
    Pci().Attach(RootBus(0), 5, 1, "mf1", Mf1);
    PciBridge *SlotBridge = Pci().Attach(RootBus(0), 8, 0, "slot", BridgeFunction(0x0800))->AsBridge();
    Pci().Attach(SlotBridge->Secondary(), 0, 0, "card", Leaf);

    // Board records: the fixture has the host (0) and the roots PCI1 (1)
    // and PCI0 (2).
    uint32_t Nic = BoardData.AddDevice(2, 2, 0);
    uint32_t P2p = BoardData.AddDevice(2, 3, 0);
    uint32_t InnerRecord = BoardData.AddDevice(P2p, 2, 0);
    uint32_t Fn0 = BoardData.AddDevice(2, 5, 0);
    uint32_t Fn1 = BoardData.AddDevice(2, 5, 1);
    uint32_t Slot = BoardData.AddDevice(2, 8, 0);
    BoardData.Record(2).Flags59 |= BOARD_PCI_FLAG_EMBEDDED;
    SetPins(BoardData.Record(Nic), {{0x60, 0xDEB8, 0x10, 0x01}});
    SetPins(BoardData.Record(P2p), {{0x61, 0x0C00, 0x20, 0x02},
                                    {0x62, 0x0C00, 0x21, 0x02},
                                    {0x63, 0x0C00, 0x22, 0x02},
                                    {0x64, 0x0C00, 0x23, 0x02}});
    (VOID)InnerRecord;  // embedded, without pins of its own
    SetPins(BoardData.Record(Fn0), {{0x65, 0x00F8, 0x30, 0x03}});
    // Function 1 names another link for INTA: function 0's wiring stands.
    SetPins(BoardData.Record(Fn1), {{0x66, 0x0E00, 0x3F, 0x03}, {0x67, 0x00F0, 0x31, 0x03}});
    BoardPciRecord &SlotRecord = BoardData.Record(Slot);
    SlotRecord.Flags59 = 0;
    SlotRecord.Slot = 5;
    SetPins(SlotRecord, {{0x68, 0xDEB8, 0x40, 0x04},
                         {0x69, 0xDEB8, 0x41, 0x04},
                         {0x6A, 0xDEB8, 0x42, 0x04},
                         {0x6B, 0xDEB8, 0x43, 0x04}});
    UINT16 Mask = 0x0020;
    ASSERT_EQ(Variables.SetVariable(u"IsaIrqMask", &gIsaIrqMaskGuid,
                                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Mask), &Mask),
              EFI_SUCCESS);
  }
};

TEST_F(RoutingTest, TablesOfTheBoard)
{
  Enumerate();
  BoardPciDataProtocol *Data = BoardData.Protocol();
  ASSERT_EQ(+Data->RoutingReady, 1);

  const Pin None{0, 0, 0, 0};
  const Pin A{0x61, 0x0C00, 0x20, 0x02}, B{0x62, 0x0C00, 0x21, 0x02}, C{0x63, 0x0C00, 0x22, 0x02},
      D{0x64, 0x0C00, 0x23, 0x02};
  std::vector<uint8_t> Pirq, Apic;
  // The masked IRQ 5 leaves 0xDEB8 as 0xDE98.
  AddEntry(Pirq, Apic, 0x00, 2, {Pin{0x60, 0xDE98, 0x10, 0x01}, None, None, None}, 0);
  // Behind the on-board bridge, pins rotate by the device number...
  AddEntry(Pirq, Apic, 0x01, 0, {A, B, C, D}, 0);
  AddEntry(Pirq, Apic, 0x01, 1, {B, C, D, A}, 0);
  // ...once per bridge level: device 3 behind device 2 rotates by 5.
  AddEntry(Pirq, Apic, 0x02, 3, {B, C, D, A}, 0);
  AddEntry(Pirq, Apic, 0x00, 5, {Pin{0x65, 0x00D8, 0x30, 0x03}, Pin{0x67, 0x00D0, 0x31, 0x03}, None, None}, 0);
  // The slot bridge stands for its card.
  AddEntry(Pirq, Apic, 0x00, 8,
           {Pin{0x68, 0xDE98, 0x40, 0x04}, Pin{0x69, 0xDE98, 0x41, 0x04}, Pin{0x6A, 0xDE98, 0x42, 0x04},
            Pin{0x6B, 0xDE98, 0x43, 0x04}},
           5);
  // The other root bridge has no wiring: an empty entry.
  Pirq.resize(Pirq.size() + 16, 0);
  Apic.resize(Apic.size() + 11, 0);

  ASSERT_EQ(+Data->PirqTableSize, Pirq.size());
  ASSERT_EQ(+Data->ApicTableSize, Apic.size());
  std::vector<uint8_t> PirqGot(static_cast<uint8_t *>(Data->PirqTable),
                               static_cast<uint8_t *>(Data->PirqTable) + Data->PirqTableSize);
  std::vector<uint8_t> ApicGot(static_cast<uint8_t *>(Data->ApicTable),
                               static_cast<uint8_t *>(Data->ApicTable) + Data->ApicTableSize);
  EXPECT_EQ(PirqGot, Pirq);
  EXPECT_EQ(ApicGot, Apic);
}

TEST_F(RoutingTest, MatchingFollowsTheBoardsTree)
{
  Enumerate();
  struct Case {
    const char *Name;
    uint8_t Bus, Device, Function;
    bool Matched;
    bool Embedded;
  };
  const Case Cases[] = {
      {"on-board device", 0x00, 2, 0, true, true},
      {"function 1 matches its own record only", 0x00, 5, 1, true, true},
      {"slot bridge", 0x00, 8, 0, true, false},
      {"behind a slot: the board does not describe it", 0x03, 0, 0, false, false},
      // The embedded attribute is inherited from the bridge above.
      {"behind an on-board bridge, no record of its own", 0x01, 0, 0, false, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciDeviceRecord *Record = Find(C.Bus, C.Device, C.Function);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->BoardRecord != nullptr, C.Matched);
    EXPECT_EQ((Record->SupportedAttributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0, C.Embedded);
  }
  EXPECT_EQ(BoardData.Record(5).Bus, 0x01) << "the matched bridge's bus is written back";
  PciDeviceRecord *Fn1 = Find(0, 5, 1);
  ASSERT_NE(+Fn1->BoardRecord, nullptr);
  EXPECT_EQ(+Fn1->BoardRecord->Function, 1);
  EXPECT_EQ(+Fn1->PirqEntry, nullptr) << "entries live on function 0";
}

}  // namespace
}  // namespace PciBusTest
