// The QEMU backend against a real q35 machine: configuration space through
// both mechanisms, BAR sizing against QEMU's own view, guest RAM shared
// with this process, the PM timer, and QEMU's end with the object.
#include <Hw/HwInterface.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciExpressLib.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HwBackend.h"
#include "QemuMachine.h"

namespace {

using Qemu::GuestStart;
using Qemu::QemuMachine;
using Qemu::QemuOptions;
using Qemu::QmpPciFunction;

constexpr uint64_t TestRam = 128ull << 20;

QemuOptions Options(std::vector<std::string> Devices, GuestStart Start = GuestStart::Stopped)
{
  QemuOptions O;
  O.RamSize = TestRam;
  O.Devices = std::move(Devices);
  O.Start = Start;
  return O;
}

#define SKIP_WITHOUT_QEMU()                                                       \
  do {                                                                            \
    if (!QemuMachine::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed"; \
  } while (0)

// Makes the backend answer the Hw* calls of the driver-side libraries for
// the scope.
struct Installed {
  Machine::PlatformBackend *Previous;
  explicit Installed(Machine::PlatformBackend &B) : Previous(Machine::SetPlatformBackend(&B)) {}
  ~Installed() { Machine::SetPlatformBackend(Previous); }
};

const QmpPciFunction *Find(const std::vector<QmpPciFunction> &All, uint8_t Bus, uint8_t Slot, uint8_t Function)
{
  for (const QmpPciFunction &F : All) {
    if (F.Bus == Bus && F.Slot == Slot && F.Function == Function) return &F;
  }
  return nullptr;
}

// Gone, or a zombie nobody has reaped yet (no process left to run).
bool ProcessGone(pid_t Pid)
{
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  if (!Stat) return true;
  std::string Line;
  std::getline(Stat, Line);
  size_t Close = Line.rfind(')');
  return Close != std::string::npos && Close + 2 < Line.size() && Line[Close + 2] == 'Z';
}

TEST(QemuBackend, ConfigurationSpaceThroughCf8AndEcamAgrees)
{
  SKIP_WITHOUT_QEMU();
  QemuMachine Vm(Options({"e1000e,addr=3"}));
  Installed Hw(Vm.Qtest());
  auto Pci = Vm.Qmp().QueryPci();

  // The q35 host bridge and the ICH9 LPC bridge are Intel's.
  EXPECT_EQ(PciCf8Read32(PCI_CF8_LIB_ADDRESS(0, 0, 0, 0)), 0x29C08086u);
  EXPECT_EQ(PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 0x1F, 0, 0)), 0x8086u);
  struct Function {
    uint8_t Device, Function;
  } Functions[] = {{0, 0}, {3, 0}, {0x1F, 0}, {0x1F, 2}, {0x1F, 3}, {0x1E, 0}};
  for (const Function &F : Functions) {
    SCOPED_TRACE(testing::Message() << "00:" << std::hex << int(F.Device) << "." << int(F.Function));
    for (uint8_t Register : {0x00, 0x08, 0x2C}) {
      UINT32 Cf8 = PciCf8Read32(PCI_CF8_LIB_ADDRESS(0, F.Device, F.Function, Register));
      UINT32 Ecam = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, F.Device, F.Function, Register));
      EXPECT_EQ(Cf8, Ecam) << "register " << int(Register);
    }
    UINT32 Id = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, F.Device, F.Function, 0));
    const QmpPciFunction *Q = Find(Pci, 0, F.Device, F.Function);
    if (Q == nullptr) {
      EXPECT_EQ(Id, 0xFFFFFFFFu) << "an absent function floats high";
      continue;
    }
    EXPECT_EQ(Id, uint32_t{Q->DeviceId} << 16 | Q->VendorId);
    EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, F.Device, F.Function, 8)) >> 16, Q->Class);
  }
  // Extended configuration space is reached only through ECAM: e1000e's
  // first extended capability sits at 100h.
  EXPECT_NE(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, 3, 0, 0x100)) & 0xFFFF, 0u);

  // A write through one mechanism is read back through the other.
  PciExpressWrite8(PCI_EXPRESS_LIB_ADDRESS(0, 3, 0, 0x3C), 0x0B);
  EXPECT_EQ(PciCf8Read8(PCI_CF8_LIB_ADDRESS(0, 3, 0, 0x3C)), 0x0B);
  EXPECT_FALSE(Vm.Qtest().Failed()) << Vm.Qtest().LastError();
}

// Standard BAR sizing with decoding off: all ones in, the size mask out,
// the old value back.  Returns the size the BAR (pair) decodes.
uint64_t SizeBar(QemuMachine &Vm, const QmpPciFunction &F, uint8_t Bar)
{
  auto &Q = Vm.Qtest();
  uint64_t Config = Vm.EcamAddress(F.Bus, F.Slot, F.Function, 0);
  uint16_t Command = Q.Readw(Config + 4);
  Q.Writew(Config + 4, Command & ~uint16_t{3});
  uint64_t Register = Config + (Bar == 6 ? 0x30 : 0x10 + 4 * Bar);
  uint32_t Old = Q.Readl(Register);
  Q.Writel(Register, 0xFFFFFFFF);
  uint64_t Mask = Q.Readl(Register);
  Q.Writel(Register, Old);
  uint64_t Size;
  if (Bar == 6) {
    Size = ~(Mask & ~0x7FFull) + 1;
    Size &= 0xFFFFFFFF;
  } else if (Old & 1) {
    Size = (~(Mask & ~3ull) + 1) & 0xFFFF;
  } else if ((Old & 6) == 4) {
    uint32_t OldHigh = Q.Readl(Register + 4);
    Q.Writel(Register + 4, 0xFFFFFFFF);
    Mask |= uint64_t{Q.Readl(Register + 4)} << 32;
    Q.Writel(Register + 4, OldHigh);
    Size = ~(Mask & ~0xFull) + 1;
  } else {
    Size = (~(Mask & ~0xFull) + 1) & 0xFFFFFFFF;
  }
  Q.Writew(Config + 4, Command);
  return Size;
}

TEST(QemuBackend, BarSizesAgreeWithQueryPci)
{
  SKIP_WITHOUT_QEMU();
  QemuMachine Vm(Options({"e1000e,addr=3", "nvme,serial=fw1,addr=4"}));
  auto Pci = Vm.Qmp().QueryPci();
  ASSERT_NE(Find(Pci, 0, 4, 0), nullptr);
  size_t Sized = 0;
  for (const QmpPciFunction &F : Pci) {
    for (const auto &R : F.Regions) {
      SCOPED_TRACE(testing::Message() << "00:" << std::hex << int(F.Slot) << "." << int(F.Function) << " BAR "
                                      << int(R.Bar));
      EXPECT_EQ(SizeBar(Vm, F, R.Bar), R.Size);
      Sized++;
    }
  }
  // e1000e: four BARs and a ROM; nvme: a 64-bit BAR and the MSI-X table.
  EXPECT_GE(Sized, 7u);
  const auto *Nvme = Find(Pci, 0, 4, 0)->Region(0);
  ASSERT_NE(Nvme, nullptr);
  EXPECT_TRUE(Nvme->Memory64);
  EXPECT_FALSE(Vm.Qtest().Failed()) << Vm.Qtest().LastError();
}

TEST(QemuBackend, BridgeProgrammingShowsInQueryPciAndReachesTheDevice)
{
  SKIP_WITHOUT_QEMU();
  QemuMachine Vm(Options({"pcie-root-port,id=rp1,chassis=1,addr=2", "nvme,bus=rp1,serial=fw2"}));
  Installed Hw(Vm.Qtest());
  const uint64_t Window = 0xC0000000;
  // Buses 0 -> 1 -> 1, a memory window of 1 MiB, the NVMe BAR0 (64-bit) at
  // its base, decoding on along the path.
  PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(0, 2, 0, 0x18), 0x00010100);
  PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(0, 2, 0, 0x20), (Window >> 16) | ((Window + 0xFFFFF) & 0xFFF00000));
  PciExpressWrite16(PCI_EXPRESS_LIB_ADDRESS(0, 2, 0, 0x04), 0x0006);
  EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(1, 0, 0, 0)), 0x00101B36u);
  PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(1, 0, 0, 0x10), static_cast<UINT32>(Window));
  PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(1, 0, 0, 0x14), 0);
  PciExpressWrite16(PCI_EXPRESS_LIB_ADDRESS(1, 0, 0, 0x04), 0x0006);

  auto Pci = Vm.Qmp().QueryPci();
  const QmpPciFunction *Port = Find(Pci, 0, 2, 0);
  ASSERT_TRUE(Port != nullptr && Port->Bridge.has_value());
  EXPECT_EQ(Port->Bridge->Secondary, 1);
  EXPECT_EQ(Port->Bridge->Subordinate, 1);
  EXPECT_TRUE(Port->Bridge->Memory.Open());
  EXPECT_EQ(Port->Bridge->Memory.Base, Window);
  EXPECT_EQ(Port->Bridge->Memory.Limit, Window + 0xFFFFF);
  EXPECT_FALSE(Port->Bridge->Io.Open());
  const QmpPciFunction *Nvme = Find(Pci, 1, 0, 0);
  ASSERT_NE(Nvme, nullptr);
  EXPECT_EQ(Nvme->QdevId, "");
  ASSERT_NE(Nvme->Region(0), nullptr);
  EXPECT_EQ(Nvme->Region(0)->Address, Window);

  // The controller's version register (BAR0 + 8): NVMe 1.4.
  EXPECT_EQ(MmioRead32(Window + 8), 0x00010400u);
  EXPECT_FALSE(Vm.Qtest().Failed()) << Vm.Qtest().LastError();
}

TEST(QemuBackend, GuestRamIsSharedWithThisProcess)
{
  SKIP_WITHOUT_QEMU();
  QemuMachine Vm(Options({}));
  auto &Q = Vm.Qtest();
  ASSERT_NE(Vm.Memory(), nullptr);
  EXPECT_EQ(Vm.MappedBase(), 0x100000u);
  EXPECT_EQ(Vm.MappedLimit(), TestRam);
  EXPECT_TRUE(Vm.Memory()->Contains(Vm.MappedBase(), Vm.MappedLimit() - Vm.MappedBase()));

  // What the host writes at a physical address the device side reads there
  // (a DMA descriptor), and the other way round (a completion).
  auto *Host = reinterpret_cast<volatile uint32_t *>(0x200000);
  Host[0] = 0xC0DEF00D;
  EXPECT_EQ(Q.Readl(0x200000), 0xC0DEF00Du);
  Q.Writeq(0x300008, 0x1122334455667788ull);
  EXPECT_EQ(*reinterpret_cast<volatile uint64_t *>(0x300008), 0x1122334455667788ull);
  auto *Last = reinterpret_cast<volatile uint8_t *>(TestRam - 1);
  *Last = 0x5A;
  EXPECT_EQ(Q.Readb(TestRam - 1), 0x5A);

  // Bulk commands: one round trip per MiB, bytes in address order.
  std::vector<uint8_t> Pattern(0x180000);
  for (size_t Index = 0; Index < Pattern.size(); Index++) Pattern[Index] = static_cast<uint8_t>(Index * 7 + 3);
  Q.ResetRoundTrips();
  Q.Write(0x400000, Pattern.data(), Pattern.size());
  EXPECT_EQ(Q.RoundTrips(), 2u);
  EXPECT_EQ(memcmp(reinterpret_cast<const void *>(0x400000), Pattern.data(), Pattern.size()), 0);
  memset(reinterpret_cast<void *>(0x400010), 0xEE, 3);
  std::vector<uint8_t> Back(5);
  Q.Read(0x40000F, Back.data(), Back.size());
  EXPECT_EQ(Back, (std::vector<uint8_t>{Pattern[0xF], 0xEE, 0xEE, 0xEE, Pattern[0x13]}));

  // Legacy memory below 1 MiB is not mapped here; it goes through qtest.
  Installed Hw(Q);
  const char Text[] = "EBDA";
  HwLegacyMemWrite(0x9FC00, Text, 4);
  char Read[4] = {};
  HwLegacyMemRead(0x9FC00, Read, 4);
  EXPECT_EQ(memcmp(Read, Text, 4), 0);
  EXPECT_EQ(Q.Readl(0x9FC00), 0x41444245u);
  EXPECT_FALSE(Q.Failed()) << Q.LastError();
}

TEST(QemuBackend, PmTimerAdvancesWhileTheHaltLoopRuns)
{
  SKIP_WITHOUT_QEMU();
  std::vector<uint8_t> Rom = QemuMachine::HaltLoopRom();
  ASSERT_EQ(Rom.size(), 0x10000u);
  EXPECT_EQ((std::vector<uint8_t>(Rom.begin() + 0xFFF0, Rom.begin() + 0xFFF4)),
            (std::vector<uint8_t>{0xFA, 0xF4, 0xEB, 0xFD}));

  QemuMachine Vm(Options({}, GuestStart::HaltLoop));
  EXPECT_TRUE(Vm.Qmp().Execute("query-status").value("running", false));
  Installed Hw(Vm.Qtest());
  // The guest's reset vector is the ROM's: the ROM is mapped below 4 GiB.
  EXPECT_EQ(MmioRead32(0xFFFFFFF0), 0xFDEBF4FAu);
  // 24-bit counter at 3.579545 MHz: it changes within microseconds.
  UINT32 First = IoRead32(FIXED_PCD_ACPI_PM_BASE + 8) & 0xFFFFFF;
  bool Moved = false;
  for (int Attempt = 0; Attempt < 100 && !Moved; Attempt++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Moved = (IoRead32(FIXED_PCD_ACPI_PM_BASE + 8) & 0xFFFFFF) != First;
  }
  EXPECT_TRUE(Moved);
  EXPECT_FALSE(Vm.Qtest().Failed()) << Vm.Qtest().LastError();
}

TEST(QemuBackend, QemuEndsWithTheObjectAndOnFailure)
{
  SKIP_WITHOUT_QEMU();
  pid_t Pid;
  {
    QemuMachine Vm(Options({}));
    Pid = Vm.Pid();
    ASSERT_GT(Pid, 0);
    EXPECT_EQ(kill(Pid, 0), 0);
    EXPECT_FALSE(Vm.Qmp().Execute("query-status").value("running", true));
  }
  EXPECT_TRUE(ProcessGone(Pid));
  int Status;
  EXPECT_EQ(waitpid(-1, &Status, WNOHANG), -1) << "a child is left";

  // QEMU refusing its command line fails the constructor with QEMU's words
  // and leaves no process behind.
  try {
    QemuMachine Vm(Options({"no-such-device-model"}));
    ADD_FAILURE() << "QEMU started with an unknown device";
  } catch (const Qemu::QemuError &E) {
    EXPECT_NE(std::string(E.what()).find("no-such-device-model"), std::string::npos) << E.what();
  }
  EXPECT_EQ(waitpid(-1, &Status, WNOHANG), -1) << "a child is left";

  // RAM above what the ECAM window leaves, and options in device names,
  // are refused before anything starts.
  QemuOptions Big = Options({});
  Big.RamSize = 4ull << 30;
  EXPECT_THROW(QemuMachine{Big}, Qemu::QemuError);
  EXPECT_THROW(QemuMachine{Options({"-S"})}, Qemu::QemuError);
}

TEST(QemuBackend, AHungQemuFailsAccessesInsteadOfStallingThem)
{
  SKIP_WITHOUT_QEMU();
  QemuOptions O = Options({});
  O.ReplyTimeout = std::chrono::milliseconds(200);
  QemuMachine Vm(O);
  auto &Q = Vm.Qtest();
  ASSERT_EQ(Q.PciCf8Read(0, 0, 0, 0, 2), 0x8086u);
  ASSERT_EQ(kill(Vm.Pid(), SIGSTOP), 0);
  // Driver code sees a bus where nobody answers; the host learns why.
  EXPECT_EQ(Q.IoRead(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Q.MmioRead(Vm.EcamAddress(0, 0, 0, 0), 2), 0xFFFFu);
  EXPECT_TRUE(Q.Failed());
  EXPECT_NE(Q.LastError().find("no reply"), std::string::npos) << Q.LastError();
  kill(Vm.Pid(), SIGCONT);
  // The late replies must not be taken for answers to later questions.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THROW(Q.Inl(0xCFC), Qemu::QemuError);
}

TEST(QemuBackend, QemuDiesWithTheProcessThatStartedIt)
{
  SKIP_WITHOUT_QEMU();
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  pid_t Owner = fork();
  ASSERT_GE(Owner, 0);
  if (Owner == 0) {
    // A process that dies without running any destructor.
    close(Pipe[0]);
    pid_t Started = -1;
    char Folder[256] = {};
    try {
      QemuOptions O = Options({});
      O.MapRam = false;
      auto *Vm = new QemuMachine(O);
      Started = Vm->Pid();
      strncpy(Folder, Vm->Folder().c_str(), sizeof(Folder) - 1);
    } catch (...) {
    }
    (void)!write(Pipe[1], &Started, sizeof(Started));
    (void)!write(Pipe[1], Folder, sizeof(Folder));
    _exit(0);
  }
  close(Pipe[1]);
  pid_t Pid = -1;
  char Folder[256] = {};
  ASSERT_EQ(read(Pipe[0], &Pid, sizeof(Pid)), static_cast<ssize_t>(sizeof(Pid)));
  ASSERT_EQ(read(Pipe[0], Folder, sizeof(Folder)), static_cast<ssize_t>(sizeof(Folder)));
  close(Pipe[0]);
  int Status;
  waitpid(Owner, &Status, 0);
  ASSERT_GT(Pid, 0);
  bool Gone = false;
  for (int Attempt = 0; Attempt < 500 && !Gone; Attempt++) {
    Gone = ProcessGone(Pid);
    if (!Gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Gone);
  if (!Gone) kill(Pid, SIGKILL);
  // The owner had no chance to clean up after itself.
  std::error_code Ignored;
  if (Folder[0] != '\0') std::filesystem::remove_all(Folder, Ignored);
}

}  // namespace
