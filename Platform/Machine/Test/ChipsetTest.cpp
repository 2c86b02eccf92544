#include <Hw/HwInterface.h>

#include "PhysicalMemory.h"
#include "SimulatedPlatform.h"
#include "VirtualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace Machine;

class ChipsetFixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Platform = std::make_unique<SimulatedPlatform>(Clock, Memory);
    auto &Root = Platform->Pci().AddRootBridge("pci0", 0, 0, 0xFF, {{0x1000, 0xFFFF}}, {{0x90000000, 0x9FFFFFFF}});
    PciFunctionDesc Lpc;
    Lpc.VendorId = 0x1E5A;
    Lpc.DeviceId = 0x0100;
    Lpc.ClassCode = 0x060100;
    Lpc.MultiFunction = true;
    Platform->AddLpcBridge(Root.Bus, 31, 0, "lpc", Lpc);
  }
  uint8_t Cmos(uint8_t Index)
  {
    Platform->IoWrite(0x70, 1, Index);
    return static_cast<uint8_t>(Platform->IoRead(0x71, 1));
  }
  void SetCmos(uint8_t Index, uint8_t Value)
  {
    Platform->IoWrite(0x70, 1, Index);
    Platform->IoWrite(0x71, 1, Value);
  }

  VirtualClock Clock;
  PhysicalMemory Memory;
  std::unique_ptr<SimulatedPlatform> Platform;
};

TEST_F(ChipsetFixture, Com1CapturesTransmittedBytesAndReportsTransmitterEmpty)
{
  std::string Sink;
  Platform->Com1().SetSink([&](uint8_t Byte) { Sink.push_back(static_cast<char>(Byte)); });
  // 115200 baud, 8 data bits, no parity, two stop bits.
  Platform->IoWrite(0x3FB, 1, 0x87);
  Platform->IoWrite(0x3F9, 1, 0x00);
  Platform->IoWrite(0x3F8, 1, 0x01);
  Platform->IoWrite(0x3FB, 1, 0x07);
  EXPECT_EQ(Platform->Com1().Divisor(), 1);
  EXPECT_EQ(Platform->Com1().BaudRate(), 115200u);
  EXPECT_EQ(Platform->IoRead(0x3FB, 1), 0x07u);
  EXPECT_TRUE(Sink.empty()) << "divisor writes are not data";
  for (char C : std::string("ok\r\n")) {
    ASSERT_EQ(Platform->IoRead(0x3FD, 1) & 0x60u, 0x60u);
    Platform->IoWrite(0x3F8, 1, static_cast<uint8_t>(C));
  }
  EXPECT_EQ(Sink, "ok\r\n");
  EXPECT_EQ(Platform->Com1().Transmitted(), "ok\r\n");
  // Received bytes show data-ready until read.
  Platform->Com1().Receive("y");
  EXPECT_EQ(Platform->IoRead(0x3FD, 1), 0x61u);
  EXPECT_EQ(Platform->IoRead(0x3F8, 1), uint32_t{'y'});
  EXPECT_EQ(Platform->IoRead(0x3FD, 1), 0x60u);
  // Loopback returns transmitted bytes to the receiver, not to the sink.
  Platform->IoWrite(0x3FC, 1, 0x10);
  Platform->IoWrite(0x3F8, 1, 'L');
  EXPECT_EQ(Platform->IoRead(0x3F8, 1), uint32_t{'L'});
  EXPECT_EQ(Sink, "ok\r\n");
  EXPECT_EQ(Platform->Counts("com1").Writes, 10u);

  std::string Debug;
  Platform->Debug().SetSink([&](uint8_t Byte) { Debug.push_back(static_cast<char>(Byte)); });
  Platform->IoWrite(0x402, 1, 'D');
  EXPECT_EQ(Debug, "D");
  EXPECT_EQ(Platform->Debug().Text(), "D");
}

TEST_F(ChipsetFixture, PmTimerIsDecodedAtTheLpcAcpiBase)
{
  // Before the LPC bridge decodes the PM block nothing answers.
  EXPECT_EQ(Platform->IoRead(0x408, 4), 0xFFFFFFFFu);
  // Program the ACPI base and enable its decode through configuration space.
  Platform->PciWrite(0, 31, 0, LpcBridge::PMBASE, 2, 0x400);
  EXPECT_EQ(Platform->IoRead(0x408, 4), 0xFFFFFFFFu);
  Platform->PciWrite(0, 31, 0, LpcBridge::ACPI_CNTL, 1, 0x80);
  EXPECT_EQ(Platform->PciRead(0, 31, 0, LpcBridge::PMBASE, 4), 0x401u);
  EXPECT_EQ(Platform->IoRead(0x408, 4), 0u);
  // Moving the base moves the timer.
  Platform->PciWrite(0, 31, 0, LpcBridge::PMBASE, 2, 0x1800);
  EXPECT_EQ(Platform->IoRead(0x408, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Platform->IoRead(0x1808, 4), 0u);
  Platform->PciWrite(0, 31, 0, LpcBridge::ACPI_CNTL, 1, 0x00);
  EXPECT_EQ(Platform->IoRead(0x1808, 4), 0xFFFFFFFFu);

  // At base 400h, PM1_EN (402h, 16-bit) shares its port with the debug port:
  // word accesses are PM1_EN, byte writes are debug text.
  Platform->Lpc()->SetAcpiBase(0x400, true);
  Platform->IoWrite(0x402, 2, 0x0120);
  Platform->IoWrite(0x402, 1, 'x');
  EXPECT_EQ(Platform->IoRead(0x402, 2), 0x0120u);
  EXPECT_EQ(Platform->IoRead(0x400, 4), 0x01200000u);
  EXPECT_EQ(Platform->Debug().Text(), "x");
}

TEST_F(ChipsetFixture, PmTimerRunsAt3579545HzAndWrapsAt24Bits)
{
  Platform->Lpc()->SetAcpiBase(0x400, true);
  struct Case {
    uint64_t Ns;
    uint32_t Ticks;
  } Cases[] = {
      {1000000000ULL, 3579545},                    // one second
      {1000000ULL, 3579},                          // one millisecond (3579.545)
      {279ULL, 0},                                 // below one tick
      {280ULL, 1},
      {4687500000ULL, (16779117u) & 0xFFFFFF},     // past the 2^24 wrap (4.6875 s)
  };
  uint64_t Elapsed = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Ns);
    Clock.Advance(C.Ns - Elapsed);
    Elapsed = C.Ns;
    EXPECT_EQ(Platform->IoRead(0x408, 4), C.Ticks);
  }
  // The timer reads back within 24 bits and ignores writes.
  Platform->IoWrite(0x408, 4, 0);
  EXPECT_EQ(Platform->IoRead(0x408, 4), 16779117u & 0xFFFFFF);
  EXPECT_EQ(Platform->IoRead(0x408, 4) & 0xFF000000u, 0u);

  // Sleep entry: SLP_TYP with SLP_EN, run after the access; SLP_EN reads 0.
  int Slept = -1;
  Platform->SetSleepHandler([&](uint8_t Type) { Slept = Type; });
  Platform->IoWrite(0x404, 4, (5u << 10) | (1u << 13));
  EXPECT_EQ(Slept, 5);
  EXPECT_EQ(Platform->IoRead(0x404, 4), 5u << 10);
}

TEST_F(ChipsetFixture, RtcKeepsBcdTimeFromTheVirtualClock)
{
  // Power-on is 2026-01-01 00:00:00 (a Thursday).
  Clock.Advance(3723ULL * 1000000000ULL);  // 01:02:03
  EXPECT_EQ(Cmos(0x00), 0x03);
  EXPECT_EQ(Cmos(0x02), 0x02);
  EXPECT_EQ(Cmos(0x04), 0x01);
  EXPECT_EQ(Cmos(0x06), 0x05);
  EXPECT_EQ(Cmos(0x07), 0x01);
  EXPECT_EQ(Cmos(0x08), 0x01);
  EXPECT_EQ(Cmos(0x09), 0x26);
  EXPECT_EQ(Cmos(0x32), 0x20);
  EXPECT_EQ(Cmos(0x0D) & 0x80, 0x80);

  // Setting the clock under SET: the time holds until SET is released.
  SetCmos(0x0B, 0x82);
  SetCmos(0x04, 0x23);
  SetCmos(0x02, 0x59);
  SetCmos(0x00, 0x58);
  SetCmos(0x07, 0x31);
  SetCmos(0x08, 0x12);
  Clock.Advance(5ULL * 1000000000ULL);
  EXPECT_EQ(Cmos(0x00), 0x58);
  SetCmos(0x0B, 0x02);
  Clock.Advance(2ULL * 1000000000ULL);
  // 23:59:58 + 2 s rolls over to the next year.
  EXPECT_EQ(Cmos(0x00), 0x00);
  EXPECT_EQ(Cmos(0x04), 0x00);
  EXPECT_EQ(Cmos(0x07), 0x01);
  EXPECT_EQ(Cmos(0x08), 0x01);
  EXPECT_EQ(Cmos(0x09), 0x27);

  // Binary and 12-hour modes.
  Clock.Advance(13ULL * 3600 * 1000000000ULL);  // 13:00:00
  SetCmos(0x0B, 0x04);
  EXPECT_EQ(Cmos(0x04), 0x81);  // 1 PM
  SetCmos(0x0B, 0x06);
  EXPECT_EQ(Cmos(0x04), 13);

  // Plain CMOS bytes in both banks; 74h/75h reach the upper bank.
  SetCmos(0x40, 0x5A);
  EXPECT_EQ(Cmos(0x40), 0x5A);
  Platform->IoWrite(0x74, 1, 0x10);
  Platform->IoWrite(0x75, 1, 0xC3);
  Platform->IoWrite(0x72, 1, 0x10);
  EXPECT_EQ(Platform->IoRead(0x73, 1), 0xC3u);
  EXPECT_EQ(Platform->RtcCmos().Cmos(0x90), 0xC3);
  // Bit 7 of the index masks NMI and is not part of the index.
  Platform->IoWrite(0x70, 1, 0xC0);
  EXPECT_EQ(Platform->IoRead(0x71, 1), 0x5Au);
  EXPECT_TRUE(Platform->RtcCmos().NmiMasked());
}

TEST_F(ChipsetFixture, ResetPortRecordsEachResetWithItsTime)
{
  int Handled = 0;
  Platform->SetResetHandler([&](const ResetPort::Reset &) { Handled++; });
  Platform->IoWrite(0xCF9, 1, 0x02);  // SYS_RST alone only selects the kind
  EXPECT_TRUE(Platform->Reset().Resets().empty());
  Clock.Advance(1234);
  Platform->IoWrite(0xCF9, 1, 0x06);
  Clock.Advance(10);
  Platform->IoWrite(0xCF9, 1, 0x0E);
  ASSERT_EQ(Platform->Reset().Resets().size(), 2u);
  EXPECT_EQ(Platform->Reset().Resets()[0].Value, 0x06);
  EXPECT_EQ(Platform->Reset().Resets()[0].Time, 1234u);
  EXPECT_EQ(Platform->Reset().Resets()[1].Value, 0x0E);
  EXPECT_EQ(Platform->Reset().Resets()[1].Time, 1244u);
  EXPECT_EQ(Handled, 2);
}

TEST_F(ChipsetFixture, SoftwareSmiPortTriggersAfterTheWriteWithoutTheLock)
{
  std::vector<std::pair<uint8_t, uint8_t>> Seen;
  Platform->SetSmiTrigger([&](uint8_t Command) {
    // The handler may run on another thread that touches the machine.
    std::thread Other([&] { Platform->IoWrite(0x402, 1, '!'); });
    Other.join();
    Seen.push_back({Command, static_cast<uint8_t>(Platform->IoRead(0xB3, 1))});
  });
  Platform->IoWrite(0xB3, 1, 0x44);
  EXPECT_TRUE(Seen.empty());
  Platform->IoWrite(0xB2, 1, 0x31);
  Platform->IoWrite(0xB2, 2, 0x55F1);  // word write: status first, then the command
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[0], std::make_pair(uint8_t{0x31}, uint8_t{0x44}));
  EXPECT_EQ(Seen[1], std::make_pair(uint8_t{0xF1}, uint8_t{0x55}));
  EXPECT_EQ(Platform->IoRead(0xB2, 1), 0xF1u);
  EXPECT_EQ(Platform->Debug().Text(), "!!");
}

TEST_F(ChipsetFixture, KeyboardControllerCommandsAndOutputBuffer)
{
  auto Status = [&] { return Platform->IoRead(0x64, 1); };
  EXPECT_EQ(Status() & Kbc8042::STS_OBF, 0u);
  // D2h: the next data byte appears as keyboard input; D3h as mouse input.
  Platform->IoWrite(0x64, 1, 0xD2);
  Platform->IoWrite(0x60, 1, 0x1E);
  EXPECT_EQ(Status() & (Kbc8042::STS_OBF | Kbc8042::STS_AUXOBF), Kbc8042::STS_OBF);
  EXPECT_EQ(Platform->IoRead(0x60, 1), 0x1Eu);
  Platform->IoWrite(0x64, 1, 0xD3);
  Platform->IoWrite(0x60, 1, 0x08);
  EXPECT_EQ(Status() & (Kbc8042::STS_OBF | Kbc8042::STS_AUXOBF), Kbc8042::STS_OBF | Kbc8042::STS_AUXOBF);
  EXPECT_EQ(Platform->IoRead(0x60, 1), 0x08u);
  EXPECT_EQ(Status() & Kbc8042::STS_OBF, 0u);
  EXPECT_EQ(Platform->Pic().Requests() & 0x1002, 0x1002) << "IRQ 1 and 12 raised";

  // Command byte through 20h/60h, and the enable/disable commands.
  Platform->IoWrite(0x64, 1, 0x60);
  Platform->IoWrite(0x60, 1, 0x45);
  Platform->IoWrite(0x64, 1, 0xA7);
  Platform->IoWrite(0x64, 1, 0xAD);
  Platform->IoWrite(0x64, 1, 0x20);
  EXPECT_EQ(Platform->IoRead(0x60, 1), 0x75u);
  Platform->IoWrite(0x64, 1, 0xA8);
  Platform->IoWrite(0x64, 1, 0xAE);
  EXPECT_EQ(Platform->Kbc().CommandByte(), 0x45);
  // A byte for the keyboard is acknowledged.
  Platform->IoWrite(0x60, 1, 0xF4);
  EXPECT_EQ(Platform->IoRead(0x60, 1), 0xFAu);
  EXPECT_EQ(Platform->Kbc().ToKeyboard(), std::vector<uint8_t>{0xF4});
}

TEST_F(ChipsetFixture, PicInServiceRegisterThroughOcw3)
{
  Platform->Pic().Request(1);
  Platform->Pic().Request(9);
  Platform->Pic().Acknowledge(1);
  Platform->Pic().Acknowledge(9);
  // Command port reads IRR by default; OCW3 0Bh selects ISR, 0Ah IRR.
  EXPECT_EQ(Platform->IoRead(0x20, 1), 0x00u);
  Platform->IoWrite(0x20, 1, 0x0B);
  Platform->IoWrite(0xA0, 1, 0x0B);
  EXPECT_EQ(Platform->IoRead(0x20, 1), 0x06u);
  EXPECT_EQ(Platform->IoRead(0xA0, 1), 0x02u);
  // Non-specific EOI clears the highest-priority in-service bit.
  Platform->IoWrite(0x20, 1, 0x20);
  EXPECT_EQ(Platform->IoRead(0x20, 1), 0x04u);
  Platform->IoWrite(0x20, 1, 0x62);  // specific EOI for level 2
  EXPECT_EQ(Platform->IoRead(0x20, 1), 0x00u);
  Platform->IoWrite(0xA1, 1, 0xEF);
  EXPECT_EQ(Platform->IoRead(0xA1, 1), 0xEFu);
}

TEST_F(ChipsetFixture, SuperIoConfigurationSequences)
{
  SuperIoDesc Keyed;
  Keyed.Name = "sio-4e";
  Keyed.Port = 0x4E;
  Keyed.EnterKey = {0x5A};
  Keyed.ExitKey = 0xA5;
  Keyed.Globals = {{0x20, 0x03}};
  Keyed.SerialDevice = 2;
  SuperIo &Chip = Platform->AddSuperIo(Keyed);
  SuperIoDesc Open;
  Open.Name = "sio-2e";
  Open.Port = 0x2E;
  SuperIo &Plain = Platform->AddSuperIo(Open);

  // Closed: the id cannot be read.
  Platform->IoWrite(0x4E, 1, 0x20);
  EXPECT_EQ(Platform->IoRead(0x4F, 1), 0xFFu);
  Platform->IoWrite(0x4E, 1, 0x5A);
  Platform->IoWrite(0x4E, 1, 0x20);
  EXPECT_EQ(Platform->IoRead(0x4F, 1), 0x03u);
  // Route logical device 2 to 3F8h, IRQ 4, and activate it.
  for (auto [Index, Value] : std::vector<std::pair<uint8_t, uint8_t>>{
           {0x07, 0x02}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01}}) {
    Platform->IoWrite(0x4E, 1, Index);
    Platform->IoWrite(0x4F, 1, Value);
  }
  Platform->IoWrite(0x4E, 1, 0xA5);
  EXPECT_FALSE(Chip.InConfiguration());
  EXPECT_EQ(Chip.DeviceBase(2), 0x3F8);
  EXPECT_EQ(Chip.DeviceIrq(2), 4);
  EXPECT_TRUE(Chip.DeviceActive(2));
  EXPECT_FALSE(Chip.DeviceActive(3));

  // The always-open chip answers the logical-device register at once.
  Platform->IoWrite(0x2E, 1, 0x07);
  Platform->IoWrite(0x2F, 1, 0x03);
  EXPECT_EQ(Platform->IoRead(0x2F, 1), 0x03u);
  EXPECT_EQ(Plain.Register(0, 0x07), 0x03);
}

TEST_F(ChipsetFixture, UnclaimedPortsAndMemoryFloatHighAndPort61Toggles)
{
  EXPECT_EQ(Platform->IoRead(0x1234, 2), 0xFFFFu);
  EXPECT_EQ(Platform->MmioRead(0xE0000000ULL, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Platform->IoRead(0x1234, 3), 0xFFFFFFFFu) << "bad width";
  // Port 61h: refresh toggle follows the clock, control bits are kept.
  uint32_t First = Platform->IoRead(0x61, 1) & 0x10;
  Clock.Advance(Port61::RefreshPeriodNs);
  EXPECT_NE(Platform->IoRead(0x61, 1) & 0x10, First);
  Platform->IoWrite(0x61, 1, 0x03);
  EXPECT_EQ(Platform->IoRead(0x61, 1) & 0x0F, 0x03u);
  // Legacy memory (BIOS data area) through the accessor and through MMIO cycles.
  uint16_t Com1 = 0x3F8;
  Platform->LegacyWrite(0x400, &Com1, 2);
  EXPECT_EQ(Platform->MmioRead(0x400, 2), 0x3F8u);
}

}  // namespace

namespace {

TEST(PlatformBackend, HardwareCallsReachTheInstalledMachine)
{
  Machine::VirtualClock Clock;
  Machine::PhysicalMemory Memory;
  {
    Machine::SimulatedPlatform Platform(Clock, Memory);
    Machine::SetPlatformBackend(&Platform);
    HwIoWrite(0x3F8, 1, 'h');
    EXPECT_EQ(Platform.Com1().Transmitted(), "h");
    EXPECT_EQ(HwIoRead(0x3FD, 1), 0x60u);
    EXPECT_EQ(HwMmioRead(0x80000000ULL, 4), 0xFFFFFFFFu) << "no root bridge: nobody answers";
    uint8_t Byte = 0x42;
    HwLegacyMemWrite(0x9FC00, &Byte, 1);
    uint8_t Back = 0;
    Platform.LegacyRead(0x9FC00, &Back, 1);
    EXPECT_EQ(Back, 0x42);
  }
  // A platform that goes away takes itself out as the backend.
  EXPECT_EQ(Machine::GetPlatformBackend(), nullptr);
  EXPECT_EQ(HwIoRead(0x3FD, 1), 0xFFu);
}

}  // namespace
