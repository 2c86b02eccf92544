/*
 * Routes configuration, memory and I/O cycles through a tree of buses and bridges. Configuration
 * cycles enter through the ECAM window or the address and data port pair and descend by bus number
 * to one function. Memory and I/O addresses pass a root bridge's windows, then the BARs on each
 * bus, then the windows of its bridges. No route is kept between cycles, so reprogramming a bridge
 * affects the next one. Configuration reads that reach no function return all ones, and such
 * writes are dropped.
 */
#include "Pci/PciTopology.h"

#include <stdexcept>

namespace Machine {

using namespace Pci;

namespace {
// Bus numbers strictly increase going down, so no route is deeper than this.
constexpr int MaxDepth = 256;
}  // namespace

// Takes ownership of Model, which must not be null because the walks over Present() do not check.
// Both tests come before any change, so a throw leaves the bus as it was.
PciFunction *PciBusSegment::Add(uint8_t Device, uint8_t Function, std::unique_ptr<PciFunction> Model)
{
  if (Device > 31 || Function > 7) {
    throw std::invalid_argument(Model->Name() + ": device " + std::to_string(Device) + " function " +
                                std::to_string(Function) + " out of range");
  }
  uint8_t Slot = DevFn(Device, Function);
  if (Slots_[Slot]) {
    throw std::invalid_argument(Model->Name() + ": device " + std::to_string(Device) + " function " +
                                std::to_string(Function) + " already taken by " + Slots_[Slot]->Name());
  }
  Slots_[Slot] = std::move(Model);
  // Kept in order of attachment, not by slot; where claims overlap, the function added first wins
  // the decode.
  Present_.push_back(Slots_[Slot].get());
  return Slots_[Slot].get();
}

PciBridge::PciBridge(std::string Name, const PciFunctionDesc &Desc, const VirtualClock *Clock)
    : PciFunction(std::move(Name), Desc, Clock)
{
  // The parameter Name hides the method and has already been moved from, hence this->Name().
  if (!Desc.Bridge) throw std::invalid_argument(this->Name() + ": a bridge model needs a type-1 header");
}

AddressRange PciBridge::IoWindow() const
{
  // Base register 0x20 with zero upper bits gives 0x2000. The limit names the last 4 KiB block, so
  // 0x30 becomes 0x3FFF and equal registers still span one block. A limit below the base, the
  // usual way to close a window, is returned unchanged.
  uint64_t Base = ((Peek(PCI_IO_BASE, 1) & 0xF0u) << 8) | (uint64_t{Peek(PCI_IO_BASE_UPPER16, 2)} << 16);
  uint64_t Limit = ((Peek(PCI_IO_LIMIT, 1) & 0xF0u) << 8) | 0xFFF | (uint64_t{Peek(PCI_IO_LIMIT_UPPER16, 2)} << 16);
  return {Base, Limit};
}

AddressRange PciBridge::MemoryWindow() const
{
  // Base 0xE000 and limit 0xE010 give 0xE0000000 to 0xE01FFFFF, which is 2 MiB.
  uint64_t Base = uint64_t{Peek(PCI_MEMORY_BASE, 2) & 0xFFF0u} << 16;
  uint64_t Limit = (uint64_t{Peek(PCI_MEMORY_LIMIT, 2) & 0xFFF0u} << 16) | 0xFFFFF;
  return {Base, Limit};
}

AddressRange PciBridge::PrefetchableWindow() const
{
  // The low nibble holds the addressing type and is masked off: base 0xC001 with upper half 1
  // gives 0x1C0000000.
  uint64_t Base = (uint64_t{Peek(PCI_PREF_MEMORY_BASE, 2) & 0xFFF0u} << 16) | (uint64_t{Peek(PCI_PREF_BASE_UPPER32, 4)} << 32);
  uint64_t Limit = (uint64_t{Peek(PCI_PREF_MEMORY_LIMIT, 2) & 0xFFF0u} << 16) | 0xFFFFF |
                   (uint64_t{Peek(PCI_PREF_LIMIT_UPPER32, 4)} << 32);
  return {Base, Limit};
}

bool PciBridge::ForwardsDownstream() const
{
  // An asserted secondary bus reset cuts off everything below, whatever the link state. Only root
  // and downstream ports then depend on their link; other bridges always forward.
  if (Peek(PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_BUS_RESET) return false;
  return !IsDownstreamPort() || LinkActive();
}

bool PciBridge::ForwardsMemory(uint64_t Address) const
{
  // The one memory enable bit governs both windows.
  if ((Command() & PCI_COMMAND_MEMORY) == 0 || !ForwardsDownstream()) return false;
  return MemoryWindow().Contains(Address) || PrefetchableWindow().Contains(Address);
}

bool PciBridge::ForwardsIo(uint64_t Address) const
{
  if ((Command() & PCI_COMMAND_IO) == 0 || !ForwardsDownstream()) return false;
  return IoWindow().Contains(Address);
}

bool PciBridge::ForwardsDevice(uint8_t Device) const
{
  // A PCI Express link has a single device at its far end, so a port passes only device 0. With
  // ARI forwarding, the device and function bits together form one 8-bit function number, and
  // device 1 function 2 is really function 10.
  if (Device == 0 || !IsDownstreamPort()) return true;
  return (Peek(PcieCapability() + PCI_EXP_DEVCTL2, 2) & PCI_EXP_DEVCTL2_ARI) != 0;
}

void PciBridge::Reset()
{
  PciFunction::Reset();
  // Must match the cleared bridge control register; a stale true would make the next write there
  // look like the end of a bus reset.
  BusResetAsserted_ = false;
  // Reset is virtual, so a bridge below resets its own secondary bus in turn.
  for (PciFunction *Below : Secondary_.Present()) Below->Reset();
}

void PciBridge::AfterConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value)
{
  PciFunction::AfterConfigWrite(Offset, Width, Value);
  // Skips writes that miss the low byte of bridge control, where the reset bit lies. A dword write
  // at 0x3C reaches it, a byte write at 0x3F does not.
  if (Offset > PCI_BRIDGE_CONTROL || Offset + Width <= PCI_BRIDGE_CONTROL) return;
  // Read back from the register because Value is aligned to Offset: in a dword write at 0x3C the
  // reset bit is bit 22.
  bool Asserted = (Peek(PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_BUS_RESET) != 0;
  // Devices are reset when the bit goes from 1 to 0. While it is 1, ForwardsDownstream already
  // keeps cycles away, and writing 1 again does nothing.
  if (BusResetAsserted_ && !Asserted) {
    for (PciFunction *Below : Secondary_.Present()) Below->Reset();
  }
  BusResetAsserted_ = Asserted;
}

PciHost::RootBridge &PciHost::AddRootBridge(std::string Name, uint16_t Segment, uint8_t BusBase, uint8_t BusLimit,
                                            std::vector<AddressRange> IoWindows, std::vector<AddressRange> MmioWindows)
{
  if (BusLimit < BusBase) throw std::invalid_argument(Name + ": bus limit below bus base");
  for (const auto &Other : Roots_) {
    // Both limits are inclusive: 0-127 and 128-255 fit together, 0-128 and 128-255 do not. Locate
    // relies on this, as it stops at the first root that matches. Other segments may reuse the
    // numbers.
    if (Other->Segment == Segment && BusBase <= Other->BusLimit && Other->BusBase <= BusLimit) {
      throw std::invalid_argument(Name + ": bus range overlaps " + Other->Name);
    }
  }
  // Each root has its own allocation, so the returned reference stays valid when Roots_ grows.
  auto Root = std::make_unique<RootBridge>();
  Root->Name = std::move(Name);
  Root->Segment = Segment;
  Root->BusBase = BusBase;
  Root->BusLimit = BusLimit;
  Root->IoWindows = std::move(IoWindows);
  Root->MmioWindows = std::move(MmioWindows);
  Roots_.push_back(std::move(Root));
  return *Roots_.back();
}

PciFunction *PciHost::Attach(PciBusSegment &Bus, uint8_t Device, uint8_t Function, const std::string &Name,
                             const PciFunctionDesc &Desc)
{
  std::unique_ptr<PciFunction> Model;
  // Only PciBridge has a secondary bus; a plain PciFunction returns null from AsBridge and routing
  // would pass it by.
  if (Desc.Bridge) {
    Model = std::make_unique<PciBridge>(Name, Desc, Clock_);
  } else {
    Model = std::make_unique<PciFunction>(Name, Desc, Clock_);
  }
  return Bus.Add(Device, Function, std::move(Model));
}

namespace {

// Number is the bus number of Segment as currently programmed. To reach bus 3 from bus 0, a bridge
// with secondary 1 and subordinate 4 is entered, then on bus 1 a bridge with secondary 3. An empty
// slot gives null.
PciFunction *Route(const PciBusSegment &Segment, uint8_t Number, uint8_t Bus, uint8_t Device, uint8_t Function,
                   int Depth)
{
  if (Bus == Number) {
    return Segment.At(DevFn(Device, Function));
  }
  if (Depth >= MaxDepth) return nullptr;
  for (PciFunction *Candidate : Segment.Present()) {
    PciBridge *Bridge = Candidate->AsBridge();
    if (Bridge == nullptr) continue;
    uint8_t Secondary = Bridge->SecondaryBus();
    // A secondary bus at or below this bus is a misprogrammed bridge: it
    // claims nothing, which also keeps routing from looping.
    if (Secondary <= Number || Bus < Secondary || Bus > Bridge->SubordinateBus()) continue;
    // The first bridge whose range covers the bus owns the cycle. If it cannot forward, the search
    // ends and no later bridge with an overlapping range is tried.
    if (!Bridge->ForwardsDownstream()) return nullptr;
    // The device number matters only to the bridge directly above the target bus.
    if (Bus == Secondary && !Bridge->ForwardsDevice(Device)) return nullptr;
    return Route(Bridge->Secondary(), Secondary, Bus, Device, Function, Depth + 1);
  }
  return nullptr;
}

PciFunction *DecodeIn(const PciBusSegment &Segment, uint64_t Address, bool Io, int Depth)
{
  if (Depth >= MaxDepth) return nullptr;
  int Bar;
  uint64_t Offset;
  // BARs are tried in a pass of their own, so a function on this bus wins over a bridge window
  // whatever the order of attachment. The BAR index and offset are not used here.
  for (PciFunction *Candidate : Segment.Present()) {
    if (Io ? Candidate->ClaimsIo(Address, &Bar, &Offset) : Candidate->ClaimsMemory(Address, &Bar, &Offset)) {
      return Candidate;
    }
  }
  for (PciFunction *Candidate : Segment.Present()) {
    PciBridge *Bridge = Candidate->AsBridge();
    if (Bridge && (Io ? Bridge->ForwardsIo(Address) : Bridge->ForwardsMemory(Address))) {
      // A bridge that forwards a cycle no device below claims ends it there.
      return DecodeIn(Bridge->Secondary(), Address, Io, Depth + 1);
    }
  }
  return nullptr;
}

bool InWindows(const std::vector<AddressRange> &Windows, uint64_t Address)
{
  for (const AddressRange &Window : Windows) {
    if (Window.Contains(Address)) return true;
  }
  return false;
}

// Goes parent first and ignores bus numbers, links and windows, so it also visits functions no
// cycle can reach.
void Visit(const PciBusSegment &Segment, const std::function<void(PciFunction &)> &Fn)
{
  for (PciFunction *Function : Segment.Present()) {
    Fn(*Function);
    if (PciBridge *Bridge = Function->AsBridge()) Visit(Bridge->Secondary(), Fn);
  }
}

}  // namespace

PciFunction *PciHost::Locate(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function) const
{
  // Must precede DevFn, which would wrap a large device number onto another slot.
  if (Device > 31 || Function > 7) return nullptr;
  for (const auto &Root : Roots_) {
    if (Root->Segment == Segment && Bus >= Root->BusBase && Bus <= Root->BusLimit) {
      return Route(Root->Bus, Root->BusBase, Bus, Device, Function, 0);
    }
  }
  return nullptr;
}

uint32_t PciHost::ConfigRead(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register,
                             uint8_t Width)
{
  PciFunction *Target = Locate(Segment, Bus, Device, Function);
  // All ones is what software probing for a device takes as an empty slot.
  return Target ? Target->ConfigRead(Register, Width) : static_cast<uint32_t>(AllOnes(Width));
}

void PciHost::ConfigWrite(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register,
                          uint8_t Width, uint32_t Value)
{
  if (PciFunction *Target = Locate(Segment, Bus, Device, Function)) {
    Target->ConfigWrite(Register, Width, Value);
  }
}

PciFunction *PciHost::DecodeMemory(uint64_t Address) const
{
  for (const auto &Root : Roots_) {
    if (InWindows(Root->MmioWindows, Address)) {
      // A miss goes on to the next root, since AddRootBridge does not reject overlapping address
      // windows as it does bus ranges.
      if (PciFunction *Found = DecodeIn(Root->Bus, Address, false, 0)) return Found;
    }
  }
  return nullptr;
}

PciFunction *PciHost::DecodeIo(uint64_t Address) const
{
  for (const auto &Root : Roots_) {
    if (InWindows(Root->IoWindows, Address)) {
      if (PciFunction *Found = DecodeIn(Root->Bus, Address, true, 0)) return Found;
    }
  }
  return nullptr;
}

void PciHost::ForEachReachable(const std::function<void(const PciLocation &, PciFunction &)> &Fn) const
{
  // Walks the buses below each bridge as programmed and keeps a function
  // only where routing itself takes a cycle, so the two never disagree
  // (overlapping bus ranges, device numbers a PCI Express port drops).
  std::function<void(const PciBusSegment &, uint16_t, uint8_t, int)> Walk =
      [&](const PciBusSegment &Segment, uint16_t SegmentNumber, uint8_t Number, int Depth) {
        // Goes by slot rather than Present(), because the slot index supplies the device and
        // function numbers: 0x1A is device 3, function 2.
        for (int Slot = 0; Slot < 256; Slot++) {
          PciFunction *Function = Segment.At(static_cast<uint8_t>(Slot));
          if (Function == nullptr) continue;
          PciLocation Where{SegmentNumber, Number, static_cast<uint8_t>(Slot >> 3), static_cast<uint8_t>(Slot & 7)};
          // Skipping a function also skips everything below it.
          if (Locate(Where.Segment, Where.Bus, Where.Device, Where.Function) != Function) continue;
          Fn(Where, *Function);
          PciBridge *Bridge = Function->AsBridge();
          // Requiring a higher bus number below keeps a misprogrammed bridge from making the walk
          // loop.
          if (Bridge && Bridge->SecondaryBus() > Number && Depth < MaxDepth) {
            Walk(Bridge->Secondary(), SegmentNumber, Bridge->SecondaryBus(), Depth + 1);
          }
        }
      };
  for (const auto &Root : Roots_) Walk(Root->Bus, Root->Segment, Root->BusBase, 0);
}

void PciHost::ForEachFunction(const std::function<void(PciFunction &)> &Fn) const
{
  for (const auto &Root : Roots_) Visit(Root->Bus, Fn);
}

uint64_t PciEcam::Read(uint64_t Address, uint8_t Width)
{
  // An address below Base_ wraps to a huge offset, so the single comparison rejects both sides of
  // the window.
  uint64_t Offset = Address - Base_;
  if (Offset >= Size()) return AllOnes(Width);
  auto Bus = static_cast<uint8_t>(Offset >> 20);
  auto Device = static_cast<uint8_t>((Offset >> 15) & 0x1F);
  auto Function = static_cast<uint8_t>((Offset >> 12) & 7);
  auto Register = static_cast<uint16_t>(Offset & 0xFFF);
  if (Width == 8) {
    // A quadword becomes two dword cycles.
    if (Register & 7) return AllOnes(8);
    uint64_t Low = Host_.ConfigRead(Segment_, Bus, Device, Function, Register, 4);
    uint64_t High = Host_.ConfigRead(Segment_, Bus, Device, Function, Register + 4, 4);
    return Low | (High << 32);
  }
  return Host_.ConfigRead(Segment_, Bus, Device, Function, Register, Width);
}

void PciEcam::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  uint64_t Offset = Address - Base_;
  if (Offset >= Size()) return;
  auto Bus = static_cast<uint8_t>(Offset >> 20);
  auto Device = static_cast<uint8_t>((Offset >> 15) & 0x1F);
  auto Function = static_cast<uint8_t>((Offset >> 12) & 7);
  auto Register = static_cast<uint16_t>(Offset & 0xFFF);
  if (Width == 8) {
    if (Register & 7) return;
    // The low dword goes first and each half is a complete write, so a 64-bit BAR briefly holds
    // its new low half with the old high half.
    Host_.ConfigWrite(Segment_, Bus, Device, Function, Register, 4, static_cast<uint32_t>(Value));
    Host_.ConfigWrite(Segment_, Bus, Device, Function, Register + 4, 4, static_cast<uint32_t>(Value >> 32));
    return;
  }
  Host_.ConfigWrite(Segment_, Bus, Device, Function, Register, Width, static_cast<uint32_t>(Value));
}

uint64_t PciConfigPorts::Read(uint64_t Address, uint8_t Width)
{
  if (Address == AddressPort) {
    return Width == 4 ? Latch_ : AllOnes(Width);
  }
  uint8_t Lane = static_cast<uint8_t>(Address - DataPort);
  // Nothing is forwarded unless bit 31 of the latch is set. The access must also stay inside the
  // four data bytes: a word at DataPort + 2 fits, a dword there does not.
  if ((Latch_ & 0x80000000u) == 0 || Lane + Width > 4) return AllOnes(Width);
  // With latch 0x80011310, a word read at DataPort + 2 goes to bus 1, device 2, function 3,
  // register 0x12. These ports reach only segment 0 and the first 256 bytes.
  return Host_.ConfigRead(0, static_cast<uint8_t>(Latch_ >> 16), (Latch_ >> 11) & 0x1F, (Latch_ >> 8) & 7,
                          static_cast<uint16_t>((Latch_ & 0xFC) + Lane), Width);
}

void PciConfigPorts::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  if (Address == AddressPort) {
    // Only a dword write loads the latch; narrower cycles go to other devices.
    if (Width == 4) Latch_ = static_cast<uint32_t>(Value) & 0x80FFFFFCu;
    return;
  }
  uint8_t Lane = static_cast<uint8_t>(Address - DataPort);
  if ((Latch_ & 0x80000000u) == 0 || Lane + Width > 4) return;
  Host_.ConfigWrite(0, static_cast<uint8_t>(Latch_ >> 16), (Latch_ >> 11) & 0x1F, (Latch_ >> 8) & 7,
                    static_cast<uint16_t>((Latch_ & 0xFC) + Lane), Width, static_cast<uint32_t>(Value));
}

}  // namespace Machine
