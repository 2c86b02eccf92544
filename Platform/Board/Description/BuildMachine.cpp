// From a board description to a running machine.
#include <fstream>
#include <iterator>
#include <map>

#include "Board.h"

namespace Machine {

namespace {

// BIOS data area fields that the platform initialisation before this
// firmware leaves behind.
constexpr uint32_t BDA_COM1 = 0x400;
// Holds a real-mode segment, so the byte address is this value times 16.
constexpr uint32_t BDA_EBDA_SEGMENT = 0x40E;
constexpr uint32_t BDA_BASE_MEMORY_KIB = 0x413;
// The four keyboard fields hold offsets from 0x400, not physical addresses.
constexpr uint32_t BDA_KEYBOARD_HEAD = 0x41A;
constexpr uint32_t BDA_KEYBOARD_TAIL = 0x41C;
constexpr uint32_t BDA_KEYBOARD_START = 0x480;
constexpr uint32_t BDA_KEYBOARD_END = 0x482;

void Write16(PhysicalMemory &Memory, uint32_t Address, uint16_t Value) { Memory.WriteLegacy(Address, &Value, 2); }

std::vector<uint8_t> ReadRom(const Board &B, const BoardPciDevice &D, const std::string &Path)
{
  // An absolute path is used as it stands, another one is taken relative to the board's BaseDir.
  // front() needs a non-empty name, which FunctionDesc checks before it calls.
  std::string File = (D.RomFile.front() == '/') ? D.RomFile : B.BaseDir + "/" + D.RomFile;
  std::ifstream In(File, std::ios::binary);
  if (!In) throw BoardError(Path + ".Rom.File", "cannot read \"" + File + "\"");
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A file shorter than the ROM is accepted and returned at its own length; one byte too many is
  // refused, with both sizes in the message.
  if (Bytes.size() > D.Config.RomSize) {
    throw BoardError(Path + ".Rom.File", "\"" + File + "\" has " + std::to_string(Bytes.size()) +
                                             " bytes, more than the ROM size " + std::to_string(D.Config.RomSize));
  }
  return Bytes;
}

// Works on a copy of the configuration, so the board description stays unchanged and can be built
// again. The ROM file is read only when the function has a ROM size and names a file.
PciFunctionDesc FunctionDesc(const Board &B, const BoardPciDevice &D, bool MultiFunction, const std::string &Path)
{
  PciFunctionDesc Desc = D.Config;
  Desc.MultiFunction = MultiFunction;
  if (Desc.RomSize && !D.RomFile.empty()) Desc.RomImage = ReadRom(B, D, Path);
  return Desc;
}

// Attaches one bus and then calls itself for the devices behind a bridge. The bridge has to be
// attached first, because its secondary bus is where the children go. Path grows by one
// ".Devices[n]" per level, so an error names the exact entry in the board file.
void AttachAll(const Board &B, SimulatedPlatform &Platform, PciBusSegment &Bus,
               const std::vector<BoardPciDevice> &Devices, const std::string &Path)
{
  // Function 0 of a device with more functions says so in its header type.
  std::map<uint8_t, int> FunctionsPerDevice;
  // Counted before the first attach, since function 0 may be listed ahead of its siblings. The map
  // belongs to this call, so equal device numbers on other buses don't mix.
  for (const BoardPciDevice &D : Devices) FunctionsPerDevice[D.Device]++;
  for (size_t Index = 0; Index < Devices.size(); Index++) {
    const BoardPciDevice &D = Devices[Index];
    std::string Here = Path + ".Devices[" + std::to_string(Index) + "]";
    PciFunctionDesc Desc = FunctionDesc(B, D, D.Function == 0 && FunctionsPerDevice[D.Device] > 1, Here);
    PciFunction *Function = nullptr;
    try {
      // The LPC bridge is added through the platform instead of the PCI host, and BuildMachine
      // later gets it from P.Lpc() to set the ACPI base.
      if (D.Role == "Lpc") {
        Function = &Platform.AddLpcBridge(Bus, D.Device, D.Function, D.Name, Desc);
      } else {
        Function = Platform.Pci().Attach(Bus, D.Device, D.Function, D.Name, Desc);
      }
    } catch (const std::invalid_argument &Error) {
      throw BoardError(Here, Error.what());
    }
    // Relies on the description giving child devices to bridges only, a rule that Board::FromJson
    // enforces.
    if (!D.Devices.empty()) AttachAll(B, Platform, Function->AsBridge()->Secondary(), D.Devices, Here);
  }
}

}  // namespace

// Builds from the bottom up: clock and memory, the platform that refers to them, the processors,
// the PCI tree, the super-I/O chips and last the BIOS data area. Errors from the lower layers are
// rethrown as BoardError with the path of the board field that caused them. The parts built so far
// are released if one step throws.
BuiltMachine BuildMachine(const Board &B)
{
  BuiltMachine M;
  M.Clock = std::make_unique<VirtualClock>();
  M.Memory = std::make_unique<PhysicalMemory>();
  // Each range is mapped in the host at its own address, so this fails while another machine with
  // the same ranges is alive.
  for (size_t Index = 0; Index < B.Memory.Ram.size(); Index++) {
    const RamRange &Range = B.Memory.Ram[Index];
    std::string Error;
    if (!M.Memory->Map(Range.Base, Range.Size, &Error)) {
      throw BoardError("Memory.Ram[" + std::to_string(Index) + "]", Error);
    }
  }

  PlatformOptions Options;
  Options.EcamBase = B.Chipset.EcamBase;
  Options.EcamBusCount = B.Chipset.EcamBuses;
  Options.Com1Base = B.Chipset.Com1Base;
  Options.WallClockBase = B.Chipset.WallClock;
  Options.Sockets = static_cast<uint8_t>(B.Processors.Sockets);
  try {
    // The platform receives the clock and memory by reference. Both are held by unique_ptr, so
    // their addresses stay the same when M is returned.
    M.Platform = std::make_unique<SimulatedPlatform>(*M.Clock, *M.Memory, Options);
  } catch (const std::invalid_argument &Error) {
    throw BoardError("Chipset", Error.what());
  }
  SimulatedPlatform &P = *M.Platform;

  M.Cpus = std::make_unique<Processors>(B.Processors, M.Clock.get());
  // The two callbacks below keep this raw pointer, so the processors must exist for as long as the
  // APIC page can be accessed.
  Processors *Cpus = M.Cpus.get();
  // The APIC page answers for the processor that makes the access; the
  // processors lock for themselves, and an IPI may wait on another one.
  auto &Apic = P.Adopt(std::make_unique<FunctionDevice>(
      "local-apic", [Cpus](uint64_t Address, uint8_t Width) { return Cpus->ApicMmioRead(Address, Width); },
      [Cpus](uint64_t Address, uint8_t Width, uint64_t Value) { Cpus->ApicMmioWrite(Address, Width, Value); },
      false));
  P.MapMmio(Processors::XApicMmioBase, Processors::XApicMmioSize, Apic);

  for (size_t Index = 0; Index < B.RootBridges.size(); Index++) {
    const BoardRootBridge &R = B.RootBridges[Index];
    std::string Path = "Pci.RootBridges[" + std::to_string(Index) + "]";
    PciHost::RootBridge *Root;
    try {
      Root = &P.Pci().AddRootBridge(R.Name, R.Segment, R.BusBase, R.BusLimit, R.Io, R.Mmio);
    } catch (const std::invalid_argument &Error) {
      throw BoardError(Path, Error.what());
    }
    AttachAll(B, P, Root->Bus, R.Devices, Path);
  }
  // The PM block is where the initialisation before this firmware put it.
  if (LpcBridge *Lpc = P.Lpc()) Lpc->SetAcpiBase(B.Chipset.PmBase, true);

  for (size_t Index = 0; Index < B.Chipset.SuperIo.size(); Index++) {
    try {
      P.AddSuperIo(B.Chipset.SuperIo[Index]);
    } catch (const std::invalid_argument &Error) {
      throw BoardError("Chipset.SuperIo[" + std::to_string(Index) + "]", Error.what());
    }
  }

  PhysicalMemory &Memory = *M.Memory;
  Write16(Memory, BDA_COM1, B.Chipset.Com1Base);
  Write16(Memory, BDA_EBDA_SEGMENT, B.Chipset.EbdaSegment);
  // A segment counts 16-byte units, so 64 of them make one KiB. Base memory ends where the EBDA
  // starts: 0x9FC0 / 64 = 639 KiB.
  Write16(Memory, BDA_BASE_MEMORY_KIB, static_cast<uint16_t>(B.Chipset.EbdaSegment / 64));
  // Equal head and tail mean an empty keyboard buffer. The ring runs from 0x1E up to 0x3E, which
  // is 32 bytes or 16 two-byte keystrokes.
  Write16(Memory, BDA_KEYBOARD_HEAD, 0x1E);
  Write16(Memory, BDA_KEYBOARD_TAIL, 0x1E);
  Write16(Memory, BDA_KEYBOARD_START, 0x1E);
  Write16(Memory, BDA_KEYBOARD_END, 0x3E);
  // The EBDA's first byte is its size in KiB.
  Memory.WriteLegacy(uint32_t{B.Chipset.EbdaSegment} * 16, &B.Chipset.EbdaSizeKiB, 1);
  return M;
}

}  // namespace Machine
