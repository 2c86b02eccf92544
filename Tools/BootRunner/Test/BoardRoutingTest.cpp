// The default board through the PCI bus driver: the board records the boot
// runner builds from the description are matched during enumeration, and
// the PIRQ and APIC routing tables written back into the board protocol
// equal the wiring the board file gives, byte for byte.
#include "BoardPciRecords.h"
#include "PciBus.h"
#include "Test/DriverReset.h"

#include <Core.h>
#include <MemoryServices.h>
#include <PciHostBridge.h>
#include <StatusCodeRecorder.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using PciBusTest::ResetDriver;
struct Pin {
  uint8_t Link;
  uint16_t Irqs;
  uint8_t Input;
  uint8_t IoApic;
};

struct Entry {
  uint8_t Bus;
  uint8_t Device;
  std::array<Pin, 4> Pins;
  uint8_t Slot;
};

class DefaultBoardRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ResetDriver();
    Desc = Machine::Board::Default();
    Built = Machine::BuildMachine(Desc);
    Built.Install();
    Memory.emplace(*Built.Memory);
    for (const auto &Range : Desc.Memory.Ram) {
      Memory->AddFreeRange(Range.Base, Range.Size);
    }
    TheCore.emplace(*Built.Clock, *Memory, Variables);
    Bs = TheCore->BootServices();
    std::vector<Dxe::PciHostBridge::RootBridgeDesc> Roots = Boot::RootBridgeDescriptions(Desc);
    Host.emplace(Bs, std::move(Roots), Dxe::PciHostBridge::ConfigMechanism::Ecam, Desc.Chipset.EcamBase);
    Boot::AddBoardPciRecords(BoardData, Desc);
  }
  void TearDown() override
  {
    ResetDriver();
  }

  Machine::Board Desc;
  Machine::BuiltMachine Built;
  std::optional<Dxe::MemoryServices> Memory;
  Dxe::VariableStore Variables;
  std::optional<Dxe::Core> TheCore;
  Dxe::StatusCodeRecorder Recorder;
  std::optional<Dxe::PciHostBridge> Host;
  Board::BoardPciDataStandIn BoardData;
  Board::S3SaveStateRecorder S3;
  EFI_BOOT_SERVICES *Bs = nullptr;
};

TEST_F(DefaultBoardRoutingTest, TheRoutingTablesEqualTheBoardsWiring)
{
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE,
                                         Recorder.Protocol()),
            EFI_SUCCESS);
  ASSERT_EQ(Host->Install(), EFI_SUCCESS);
  ASSERT_EQ(BoardData.Install(Bs), EFI_SUCCESS);
  ASSERT_EQ(S3.Install(Bs), EFI_SUCCESS);
  ASSERT_EQ(PciBusEntry(TheCore->ImageHandle(), TheCore->SystemTable()), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = &gPciBus.DriverBinding;
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);

  constexpr uint16_t Irqs = 0xDEB8;  // ISA IRQs 3-5, 7, 9-12, 14 and 15
  constexpr Pin None = {0, 0, 0, 0};
  // The routed functions in scan order.  The root ports are slots and stand
  // for what is plugged into them; the PCH root port is on the board, so
  // the BMC's VGA behind it (bus 8, device 0: no rotation) takes its pins;
  // the LPC device's entry joins the SATA (INTB) and SMBus (INTC) functions.
  const std::vector<Entry> Expected = {
      {0x00, 1, {{{0x60, Irqs, 24, 9}, {0x61, Irqs, 25, 9}, {0x62, Irqs, 26, 9}, {0x63, Irqs, 27, 9}}}, 1},
      {0x00, 2, {{{0x61, Irqs, 28, 9}, {0x62, Irqs, 29, 9}, {0x63, Irqs, 30, 9}, {0x60, Irqs, 31, 9}}}, 2},
      {0x00, 3, {{{0x62, Irqs, 32, 9}, {0x63, Irqs, 33, 9}, {0x60, Irqs, 34, 9}, {0x61, Irqs, 35, 9}}}, 3},
      {0x00, 20, {{{0x63, Irqs, 19, 8}, None, None, None}}, 0},
      {0x00, 26, {{{0x6A, Irqs, 22, 8}, None, None, None}}, 0},
      {0x08, 0, {{{0x60, Irqs, 16, 8}, {0x61, Irqs, 17, 8}, {0x62, Irqs, 18, 8}, {0x63, Irqs, 19, 8}}}, 0},
      {0x00, 28, {{{0x60, Irqs, 16, 8}, {0x61, Irqs, 17, 8}, {0x62, Irqs, 18, 8}, {0x63, Irqs, 19, 8}}}, 0},
      {0x00, 29, {{{0x6B, Irqs, 23, 8}, None, None, None}}, 0},
      {0x00, 31, {{None, {0x63, Irqs, 19, 8}, {0x62, Irqs, 18, 8}, None}}, 0},
      {0x80, 1, {{{0x60, Irqs, 48, 10}, {0x61, Irqs, 49, 10}, {0x62, Irqs, 50, 10}, {0x63, Irqs, 51, 10}}}, 4},
  };
  std::vector<uint8_t> Pirq;
  std::vector<uint8_t> Apic;
  for (const Entry &E : Expected) {
    Pirq.insert(Pirq.end(), {E.Bus, static_cast<uint8_t>(E.Device << 3)});
    for (const Pin &P : E.Pins) {
      Pirq.insert(Pirq.end(), {P.Link, static_cast<uint8_t>(P.Irqs), static_cast<uint8_t>(P.Irqs >> 8)});
    }
    Pirq.insert(Pirq.end(), {E.Slot, 0});
    Apic.insert(Apic.end(), {E.Bus, E.Device});
    for (const Pin &P : E.Pins) {
      Apic.insert(Apic.end(), {P.Input, P.IoApic});
    }
    Apic.push_back(0);
  }
  ASSERT_EQ(Pirq.size(), 160u);
  ASSERT_EQ(Apic.size(), 110u);

  const BoardPciDataProtocol *Data = BoardData.Protocol();
  EXPECT_EQ(Data->RoutingReady, 1);
  ASSERT_EQ(Data->PirqTableSize, Pirq.size());
  ASSERT_EQ(Data->ApicTableSize, Apic.size());
  const auto *PirqBytes = static_cast<const uint8_t *>(Data->PirqTable);
  const auto *ApicBytes = static_cast<const uint8_t *>(Data->ApicTable);
  EXPECT_EQ(std::vector<uint8_t>(PirqBytes, PirqBytes + Data->PirqTableSize), Pirq);
  EXPECT_EQ(std::vector<uint8_t>(ApicBytes, ApicBytes + Data->ApicTableSize), Apic);
}

}  // namespace
