// The board on QEMU: what it takes from QEMU's hierarchy, which accesses
// go to QEMU and which stay simulated, and a machine built on it.
#include <Library/PciExpressLib.h>
#include <Library/IoLib.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "Core.h"
#include "MemoryServices.h"
#include "QemuBoard.h"
#include "VariableStore.h"

namespace {

using Machine::AddressRange;
using Qemu::QmpPciFunction;

// The ACPI PM timer's rate, QEMU's and the simulated block's alike.
constexpr uint64_t PmTimerHz = 3579545;

QmpPciFunction Function(uint8_t RootBus, uint8_t Bus, uint8_t Slot)
{
  QmpPciFunction F;
  F.RootBus = RootBus;
  F.Bus = Bus;
  F.Slot = Slot;
  return F;
}

bool Overlap(const AddressRange &A, const AddressRange &B) { return A.Base <= B.Limit && B.Base <= A.Limit; }

TEST(QemuBoard, RootBridgesAreQemusRootBuses)
{
  Machine::Board Base = Machine::Board::Default();
  // pcie.0 with a bridge to bus 1, and a second root at bus 8.
  std::vector<QmpPciFunction> Pci = {Function(0, 0, 0), Function(0, 0, 2), Function(0, 1, 0), Function(8, 8, 0)};
  Machine::Board B = Qemu::BoardFromQemu(Base, Pci, 0x40000000);

  ASSERT_EQ(B.RootBridges.size(), 2u);
  EXPECT_EQ(B.RootBridges[0].BusBase, 0);
  EXPECT_EQ(B.RootBridges[0].BusLimit, 7);
  EXPECT_EQ(B.RootBridges[1].BusBase, 8);
  EXPECT_EQ(B.RootBridges[1].BusLimit, 0xFF);
  std::vector<AddressRange> Windows;
  for (const auto &R : B.RootBridges) {
    EXPECT_TRUE(R.Devices.empty()) << "QEMU's devices are not simulated";
    ASSERT_EQ(R.Io.size(), 1u);
    ASSERT_EQ(R.Mmio.size(), 2u);
    EXPECT_GE(R.Io[0].Base, 0x1000u);
    EXPECT_LE(R.Io[0].Limit, 0xFFFFu);
    // The 32-bit aperture lies above the ECAM window and below the I/O APIC.
    EXPECT_GE(R.Mmio[0].Base, B.Chipset.EcamBase + 256ull * 0x100000);
    EXPECT_LT(R.Mmio[0].Limit, 0xFEC00000u);
    EXPECT_GT(R.Mmio[1].Base, 0xFFFFFFFFu);
    Windows.insert(Windows.end(), {R.Io[0]});
    Windows.insert(Windows.end(), R.Mmio.begin(), R.Mmio.end());
  }
  for (size_t I = 0; I < Windows.size(); I++) {
    for (size_t J = I + 1; J < Windows.size(); J++) {
      EXPECT_FALSE(Overlap(Windows[I], Windows[J])) << I << " " << J;
    }
  }

  // RAM is QEMU's guest RAM; SMRAM that no longer fits moves to its top.
  ASSERT_EQ(B.Memory.Ram.size(), 1u);
  EXPECT_EQ(B.Memory.Ram[0].Base, 0x100000u);
  EXPECT_EQ(B.Memory.Ram[0].Base + B.Memory.Ram[0].Size, 0x40000000u);
  ASSERT_NE(B.Memory.TsegSize, 0u);
  EXPECT_EQ(B.Memory.TsegBase % B.Memory.TsegSize, 0u);
  EXPECT_LE(B.Memory.TsegBase + B.Memory.TsegSize, 0x40000000u);
  // Where it fits, it stays.
  Machine::Board Roomy = Qemu::BoardFromQemu(Base, Pci, 0x7FFF0000);
  EXPECT_EQ(Roomy.Memory.TsegBase, Base.Memory.TsegBase);
  EXPECT_EQ(Roomy.Processors.Sockets, Base.Processors.Sockets);

  EXPECT_EQ(Qemu::GuestRamSizeFor(Base), 0x60000000u);

  // SMRAM of no power-of-two size lands on the 1 MiB grid; SMRAM larger
  // than half the RAM is refused.
  Machine::Board Odd = Base;
  Odd.Memory.TsegSize = 24ull << 20;
  Machine::Board Placed = Qemu::BoardFromQemu(Odd, Pci, 0x3FFF0000);
  EXPECT_EQ(Placed.Memory.TsegBase, 0x3E700000u);
  Odd.Memory.TsegSize = 0x30000000;
  EXPECT_THROW(Qemu::BoardFromQemu(Odd, Pci, 0x40000000), Qemu::QemuError);
}

// Records which side each access reached.
struct Recorder : Machine::PlatformBackend {
  std::vector<uint64_t> Seen;
  uint32_t IoRead(uint16_t Port, uint8_t) override { return Seen.push_back(Port), 0; }
  void IoWrite(uint16_t Port, uint8_t, uint32_t) override { Seen.push_back(Port); }
  uint64_t MmioRead(uint64_t Address, uint8_t) override { return Seen.push_back(Address), 0; }
  void MmioWrite(uint64_t Address, uint8_t, uint64_t) override { Seen.push_back(Address); }
  void LegacyRead(uint32_t Address, void *, uint32_t) override { Seen.push_back(Address); }
  void LegacyWrite(uint32_t Address, const void *, uint32_t) override { Seen.push_back(Address); }
};

TEST(QemuBoard, SplitBackendSendsPciToQemuAndTheChipsetToTheSimulation)
{
  Machine::Board B = Qemu::BoardFromQemu(Machine::Board::Default(), {Function(0, 0, 0)}, 0x40000000);
  struct PortCase {
    uint16_t Port;
    uint8_t Width;
    bool Qemu;
  } Ports[] = {{0xCF8, 4, true},  {0xCFC, 4, true},  {0xCFE, 2, true},   {0xCFF, 1, true},
               {0xCF9, 1, false}, {0xCF8, 1, false}, {0x3F8, 1, false},  {0xB2, 1, false},
               {0x408, 4, false}, {0x70, 1, false},  {0x1000, 4, true},  {0xFFFF, 1, true},
               {0x1804, 2, false}, {0x1880, 1, true}};
  // A board whose PM block sits inside the PCI I/O aperture keeps it.
  B.Chipset.PmBase = 0x1800;
  for (const PortCase &C : Ports) {
    Recorder Qemu, Simulated;
    Qemu::SplitBackend Split(Qemu, Simulated, B);
    Split.IoRead(C.Port, C.Width);
    Split.IoWrite(C.Port, C.Width, 0);
    EXPECT_EQ(Qemu.Seen.size(), C.Qemu ? 2u : 0u) << std::hex << C.Port;
    EXPECT_EQ(Simulated.Seen.size(), C.Qemu ? 0u : 2u) << std::hex << C.Port;
  }
  struct AddressCase {
    uint64_t Address;
    bool Qemu;
  } Addresses[] = {{B.Chipset.EcamBase, true},
                   {B.Chipset.EcamBase + 0x0FFFFFFF, true},
                   {B.RootBridges[0].Mmio[0].Base, true},
                   {B.RootBridges[0].Mmio[1].Limit, true},
                   {0xFEE00020, false},  // the local APIC
                   {0xFED00000, false},
                   {0x200000, false},
                   {B.Chipset.EcamBase - 4, false}};
  for (const AddressCase &C : Addresses) {
    Recorder Qemu, Simulated;
    Qemu::SplitBackend Split(Qemu, Simulated, B);
    Split.MmioRead(C.Address, 4);
    Split.MmioWrite(C.Address, 4, 0);
    EXPECT_EQ(Qemu.Seen.size(), C.Qemu ? 2u : 0u) << std::hex << C.Address;
    EXPECT_EQ(Simulated.Seen.size(), C.Qemu ? 0u : 2u) << std::hex << C.Address;
  }
  Recorder Qemu, Simulated;
  Qemu::SplitBackend Split(Qemu, Simulated, B);
  uint8_t Byte = 0;
  Split.LegacyRead(0x400, &Byte, 1);
  Split.LegacyWrite(0x9FC00, &Byte, 1);
  EXPECT_TRUE(Qemu.Seen.empty());
  EXPECT_EQ(Simulated.Seen.size(), 2u);
}

TEST(QemuBoard, MachineOnQemuAnswersPciFromQemuAndTheChipsetFromTheSimulation)
{
  if (!Qemu::QemuMachine::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  Qemu::BoardOnQemu OnQemu("pxb-pcie,id=pxb1,bus_nr=8 e1000e,bus=pcie.0,addr=3", Machine::Board::Default());
  ASSERT_EQ(OnQemu.Board().RootBridges.size(), 2u);
  EXPECT_EQ(OnQemu.Board().RootBridges[1].BusBase, 8);
  std::vector<std::string> Lines = OnQemu.Describe();
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_NE(Lines[0].find(" -device pxb-pcie,id=pxb1,bus_nr=8 "), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[2].find("pxb8: buses 8-255"), std::string::npos) << Lines[2];

  Machine::BuiltMachine M = OnQemu.BuildMachine();
  M.Install();
  OnQemu.Install(M);
  std::string Com1;
  M.Platform->Com1().SetSink([&](uint8_t Byte) { Com1.push_back(static_cast<char>(Byte)); });

  EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0)), 0x29C08086u);
  EXPECT_EQ(PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(0, 3, 0, 0)), 0x8086u);
  IoWrite8(FIXED_PCD_COM1_BASE, 'Q');
  EXPECT_EQ(Com1, "Q");
  // The machine's RAM is QEMU's guest RAM.
  ASSERT_TRUE(M.Memory->Contains(0x200000, 4));
  *reinterpret_cast<volatile uint32_t *>(0x200000) = 0x600DCAFE;
  EXPECT_EQ(OnQemu.Vm().Qtest().Readl(0x200000), 0x600DCAFEu);
  EXPECT_FALSE(OnQemu.Vm().Qtest().Failed()) << OnQemu.Vm().Qtest().LastError();
}

// The machine's clock runs with QEMU's: a stall and an event timer on the
// boot's core let QEMU's own ACPI PM timer (24 bits at 3.579545 MHz) move
// on by at least the time asked for.  The upper bound only guards the
// 24-bit wrap (4.6 s) and a clock that would not follow at all.
TEST(QemuBoard, StallsAndTimersOnQemuFollowQemusPmTimer)
{
  {
    // Its RAM is mapped at the same addresses: gone before QEMU's is.
    Machine::BuiltMachine Simulated = Machine::BuildMachine(Machine::Board::Default());
    EXPECT_FALSE(Simulated.Clock->FollowsHost()) << "the simulated board keeps its virtual time";
  }

  if (!Qemu::QemuMachine::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  Qemu::BoardOnQemu OnQemu("", Machine::Board::Default());
  Machine::BuiltMachine M = OnQemu.BuildMachine();
  ASSERT_TRUE(M.Clock->FollowsHost());
  M.Install();
  OnQemu.Install(M);
  Dxe::MemoryServices Memory(*M.Memory);
  for (const auto &Range : OnQemu.Board().Memory.Ram) Memory.AddFreeRange(Range.Base, Range.Size);
  Dxe::VariableStore Variables;
  Dxe::Core Core(*M.Clock, Memory, Variables);
  EFI_BOOT_SERVICES *Bs = Core.BootServices();

  auto &Q = OnQemu.Vm().Qtest();
  const uint16_t TimerPort = OnQemu.Board().Chipset.PmBase + 8;
  constexpr uint32_t Mask = 0xFFFFFF;
  auto QemuTicks = [&] { return Q.Inl(TimerPort) & Mask; };
  // The simulated PM block (the boot's own) counts from the same clock.
  auto OwnTicks = [&] { return IoRead32(TimerPort) & Mask; };
  auto TicksIn = [](uint64_t Ms) { return Ms * PmTimerHz / 1000; };
  const uint64_t Sanity = TicksIn(4000);

  constexpr uint64_t StallMs = 100;
  uint32_t QemuBefore = QemuTicks(), OwnBefore = OwnTicks();
  uint64_t ClockBefore = M.Clock->Now();
  ASSERT_EQ(Bs->Stall(StallMs * 1000), EFI_SUCCESS);
  uint32_t QemuMoved = (QemuTicks() - QemuBefore) & Mask, OwnMoved = (OwnTicks() - OwnBefore) & Mask;
  EXPECT_GE(M.Clock->Now() - ClockBefore, StallMs * 1000000);
  EXPECT_GE(QemuMoved, TicksIn(StallMs) * 95 / 100) << "QEMU's PM timer lags the stall";
  EXPECT_LT(QemuMoved, Sanity);
  EXPECT_GE(OwnMoved, TicksIn(StallMs));
  EXPECT_LT(OwnMoved, Sanity);

  // A relative timer of 50 ms (in 100 ns units), waited for.
  constexpr uint64_t TimerMs = 50;
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer), EFI_SUCCESS);
  QemuBefore = QemuTicks();
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, TimerMs * 10000), EFI_SUCCESS);
  UINTN Index = 99;
  ASSERT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  QemuMoved = (QemuTicks() - QemuBefore) & Mask;
  EXPECT_GE(QemuMoved, TicksIn(TimerMs) * 95 / 100) << "the timer fired before QEMU's time had passed";
  EXPECT_LT(QemuMoved, Sanity);
  Bs->CloseEvent(Timer);
  EXPECT_FALSE(Q.Failed()) << Q.LastError();
}

}  // namespace
