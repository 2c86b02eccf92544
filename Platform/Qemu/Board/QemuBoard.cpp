#include "QemuBoard.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "Chipset/AcpiPm.h"
#include "QemuTopology.h"
#include "SimulatedPlatform.h"

namespace Qemu {

namespace {

constexpr uint64_t OneMiB = 1ull << 20;
constexpr uint16_t PciConfigAddress = 0xCF8;
constexpr uint16_t PciConfigDataFirst = 0xCFC;
constexpr uint16_t PciConfigDataLast = 0xCFF;
constexpr uint64_t PmBlockSize = 0x80;

// What q35 leaves to PCI: I/O above the legacy ports, memory between the
// ECAM window and the I/O APIC (FEC00000h) and flash, and unclaimed
// addresses above 4 GiB.
constexpr uint64_t IoApertureBase = 0x1000;
constexpr uint64_t IoApertureLimit = 0xFFFF;
constexpr uint64_t Mem32ApertureLimit = 0xFBFFFFFF;
constexpr uint64_t Mem64ApertureBase = 0x800000000ull;
constexpr uint64_t Mem64ApertureSize = 0x1000000000ull;

// [Base, Limit] cut into Count equal pieces on a Grain grid.
std::vector<Machine::AddressRange> Share(uint64_t Base, uint64_t Limit, size_t Count, uint64_t Grain)
{
  std::vector<Machine::AddressRange> Out;
  uint64_t Piece = ((Limit - Base + 1) / Count) & ~(Grain - 1);
  for (size_t Index = 0; Index < Count; Index++) {
    uint64_t From = Base + Index * Piece;
    Out.push_back({From, Index + 1 == Count ? Limit : From + Piece - 1});
  }
  return Out;
}

bool Inside(const std::vector<Machine::AddressRange> &Ranges, uint64_t Address)
{
  return std::any_of(Ranges.begin(), Ranges.end(), [&](const Machine::AddressRange &R) { return R.Contains(Address); });
}

// The simulated PM block at Base.  No simulated LPC bridge decodes it on
// this board (QEMU's ICH9 LPC answers configuration cycles), so it is put
// where the initialisation before this firmware put it; ports inside it
// that a fixed device claims already (the debug port at 402h over PM1_EN
// with the usual base) stay with that device.
void DecodePmBlock(Machine::SimulatedPlatform &Platform, uint16_t Base)
{
  Machine::AcpiPmBlock &Pm = Platform.PmBlock();
  Machine::AddressBus &Io = Platform.IoBus();
  Io.Unmap(&Pm);
  if (Base == 0) return;
  Pm.SetDecode(Base, true);
  uint32_t Run = Base;
  for (uint32_t Port = Base; Port <= uint32_t{Base} + Machine::AcpiPmBlock::Size; Port++) {
    bool Free = Port < uint32_t{Base} + Machine::AcpiPmBlock::Size && Io.Find(Port) == nullptr;
    if (Free) continue;
    if (Port > Run) Io.Map(Run, Port - Run, &Pm);
    Run = Port + 1;
  }
}

}  // namespace

uint64_t GuestRamSizeFor(const Machine::Board &Board)
{
  uint64_t Top = 0;
  for (const Machine::RamRange &Range : Board.Memory.Ram) {
    Top = std::max(Top, Range.Base + Range.Size);
  }
  Top = (Top + OneMiB - 1) & ~(OneMiB - 1);
  return std::clamp<uint64_t>(Top, 2 * OneMiB, std::min(QemuMachine::MaxRamSize, Board.Chipset.EcamBase));
}

Machine::Board BoardFromQemu(const Machine::Board &Base, const std::vector<QmpPciFunction> &Pci, uint64_t MappedLimit,
                             const std::vector<uint8_t> &ExtraRoots)
{
  Machine::Board B = Base;
  B.Name = (Base.Name.empty() ? std::string("board") : Base.Name) + " on QEMU q35";
  B.Memory.Ram = {{Machine::PhysicalMemory::LegacyLimit, MappedLimit - Machine::PhysicalMemory::LegacyLimit}};
  uint64_t Size = B.Memory.TsegSize;
  if (Size != 0 && (B.Memory.TsegBase < Machine::PhysicalMemory::LegacyLimit || B.Memory.TsegBase + Size > MappedLimit)) {
    if (Size > MappedLimit / 2) {
      throw QemuError("SMRAM of " + std::to_string(Size >> 20) + " MiB does not fit the guest RAM");
    }
    // SMRAM at the top of RAM, aligned to its size as TSEG must be (to
    // 1 MiB where the size is no power of two).
    uint64_t Align = (Size & (Size - 1)) == 0 ? Size : OneMiB;
    B.Memory.TsegBase = (MappedLimit - Size) & ~(Align - 1);
  }

  std::set<uint8_t> Roots;
  for (const QmpPciFunction &F : Pci) Roots.insert(F.RootBus);
  Roots.insert(ExtraRoots.begin(), ExtraRoots.end());
  // pcie.0 is always there, with the host bridge on it.
  Roots.insert(0);
  std::vector<uint8_t> Buses(Roots.begin(), Roots.end());
  uint64_t EcamEnd = B.Chipset.EcamBase + uint64_t{B.Chipset.EcamBuses} * OneMiB;
  auto Io = Share(IoApertureBase, IoApertureLimit, Buses.size(), 0x1000);
  auto Mem32 = Share(EcamEnd, Mem32ApertureLimit, Buses.size(), OneMiB);
  auto Mem64 = Share(Mem64ApertureBase, Mem64ApertureBase + Mem64ApertureSize - 1, Buses.size(), 1ull << 30);
  unsigned Sockets = std::max(1u, unsigned(B.Processors.Sockets));
  B.RootBridges.clear();
  for (size_t Index = 0; Index < Buses.size(); Index++) {
    Machine::BoardRootBridge R;
    R.Name = Buses[Index] == 0 ? "pcie.0" : "pxb" + std::to_string(Buses[Index]);
    R.Segment = 0;
    R.Socket = static_cast<uint8_t>(Index % Sockets);
    R.BusBase = Buses[Index];
    R.BusLimit = Index + 1 < Buses.size() ? static_cast<uint8_t>(Buses[Index + 1] - 1) : 0xFF;
    R.Io = {Io[Index]};
    R.Mmio = {Mem32[Index], Mem64[Index]};
    B.RootBridges.push_back(R);
  }
  return B;
}

SplitBackend::SplitBackend(Machine::PlatformBackend &Qemu, Machine::PlatformBackend &Simulated,
                           const Machine::Board &Board)
    : Qemu_(Qemu), Simulated_(Simulated)
{
  Ecam_ = {Board.Chipset.EcamBase, Board.Chipset.EcamBase + uint64_t{Board.Chipset.EcamBuses} * OneMiB - 1};
  Pm_ = {Board.Chipset.PmBase, uint64_t{Board.Chipset.PmBase} + PmBlockSize - 1};
  for (const Machine::BoardRootBridge &R : Board.RootBridges) {
    Io_.insert(Io_.end(), R.Io.begin(), R.Io.end());
    Mmio_.insert(Mmio_.end(), R.Mmio.begin(), R.Mmio.end());
  }
}

bool SplitBackend::QemuOwnsPort(uint16_t Port, uint8_t Width) const
{
  // CF9h shares the dword at CF8h but is the reset control byte: the
  // simulated reset port takes it, so that a reset ends the boot and not
  // QEMU's machine.
  if (Port == PciConfigAddress) return Width == 4;
  if (Port >= PciConfigDataFirst && Port <= PciConfigDataLast) return true;
  // The simulated PM block raises the boot's SMIs and sleep entries, even
  // where a board puts it inside a PCI I/O aperture.
  if (Pm_.Contains(Port)) return false;
  return Inside(Io_, Port);
}

bool SplitBackend::QemuOwnsAddress(uint64_t Address) const { return Ecam_.Contains(Address) || Inside(Mmio_, Address); }

uint32_t SplitBackend::IoRead(uint16_t Port, uint8_t Width)
{
  return (QemuOwnsPort(Port, Width) ? Qemu_ : Simulated_).IoRead(Port, Width);
}

void SplitBackend::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value)
{
  (QemuOwnsPort(Port, Width) ? Qemu_ : Simulated_).IoWrite(Port, Width, Value);
}

uint64_t SplitBackend::MmioRead(uint64_t Address, uint8_t Width)
{
  return (QemuOwnsAddress(Address) ? Qemu_ : Simulated_).MmioRead(Address, Width);
}

void SplitBackend::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value)
{
  (QemuOwnsAddress(Address) ? Qemu_ : Simulated_).MmioWrite(Address, Width, Value);
}

// The BIOS data area and EBDA are the simulated machine's: the platform
// initialisation before this firmware filled them there.
void SplitBackend::LegacyRead(uint32_t Address, void *Buffer, uint32_t Length)
{
  Simulated_.LegacyRead(Address, Buffer, Length);
}

void SplitBackend::LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length)
{
  Simulated_.LegacyWrite(Address, Buffer, Length);
}

BoardOnQemu::BoardOnQemu(const std::string &DeviceList, const Machine::Board &Base)
{
  QemuOptions Options;
  Options.RamSize = GuestRamSizeFor(Base);
  Topology T = ParseTopology(DeviceList);
  Options.Devices = std::move(T.Devices);
  Options.Objects = std::move(T.Objects);
  // The guest runs (halted), so that device models whose timers only tick
  // while it runs behave as on hardware.
  Options.Start = GuestStart::HaltLoop;
  Options.EcamBase = Base.Chipset.EcamBase;
  Options.PmBase = Base.Chipset.PmBase;
  Options.MapRam = false;
  Vm_ = std::make_unique<QemuMachine>(Options);
  Pci_ = Vm_->Qmp().QueryPci();
  uint64_t Limit = std::min<uint64_t>(Options.RamSize, Machine::PhysicalMemory::SanitizerSafeLimit);
  Board_ = BoardFromQemu(Base, Pci_, Limit, ExpanderRootBuses(Options.Devices));
}

BoardOnQemu::~BoardOnQemu()
{
  if (Split_ && Machine::GetPlatformBackend() == Split_.get()) Machine::SetPlatformBackend(nullptr);
}

Machine::BuiltMachine BoardOnQemu::BuildMachine()
{
  Machine::Board WithoutRam = Board_;
  WithoutRam.Memory.Ram.clear();
  Machine::BuiltMachine M = Machine::BuildMachine(WithoutRam);
  Vm_->MapGuestRam(*M.Memory);
  // QEMU's devices run in real time (no accelerator holds their clock), so
  // the machine's clock does too: a stall, an event timer and the PM timer
  // then agree with QEMU's own timers.
  M.Clock->FollowHost();
  DecodePmBlock(*M.Platform, Board_.Chipset.PmBase);
  return M;
}

void BoardOnQemu::Install(Machine::BuiltMachine &M)
{
  Split_ = std::make_unique<SplitBackend>(Vm_->Qtest(), *M.Platform, Board_);
  Machine::SetPlatformBackend(Split_.get());
}

std::vector<std::string> BoardOnQemu::Describe() const
{
  std::vector<std::string> Lines;
  std::string Command = "QEMU:";
  for (const std::string &Arg : Vm_->CommandLine()) Command += " " + Arg;
  Lines.push_back(Command);
  for (const Machine::BoardRootBridge &R : Board_.RootBridges) {
    size_t Functions = std::count_if(Pci_.begin(), Pci_.end(), [&](const QmpPciFunction &F) {
      return F.RootBus == R.BusBase;
    });
    std::ostringstream S;
    S << "QEMU root bus " << R.Name << ": buses " << unsigned(R.BusBase) << "-" << unsigned(R.BusLimit) << ", "
      << Functions << " functions visible before enumeration";
    Lines.push_back(S.str());
  }
  return Lines;
}

}  // namespace Qemu
