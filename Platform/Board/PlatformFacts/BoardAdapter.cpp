// From the JSON board to the platform-facts description.
//
// The board names what the machine is built from; the reference code's
// facts that it does not name (VT-d register blocks, ratios, processor
// model) keep the description's defaults.  Each socket's first root bridge
// is its IIO stack, its last bus the uncore bus, and the stack's ports are
// the functions on its root bus at the IIO port positions.
#include "BoardAdapter.h"

#include "PlatformFactsBuilder.h"

#include <Protocol/IioSystem.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace PlatformFacts {

namespace {

constexpr uint64_t kFourGb = 0x100000000ULL;

// Speed index of the memory map, from the slowest DIMM's transfer rate.
uint16_t SpeedCodeOf(uint16_t MtPerSecond)
{
  static const uint16_t Limits[] = {1333, 1600, 1866, 2133};
  uint16_t Index = 0;
  while (Index < 4 && MtPerSecond > Limits[Index]) {
    Index++;
  }
  return static_cast<uint16_t>(Index * 2);
}

const Machine::BoardPciDevice *FindFunction(const Machine::BoardRootBridge &Root, uint8_t Device, uint8_t Function)
{
  for (const Machine::BoardPciDevice &D : Root.Devices) {
    if (D.Device == Device && D.Function == Function) {
      return &D;
    }
  }
  return nullptr;
}

IioPortDescription PortOf(const Machine::BoardPciDevice &Function)
{
  IioPortDescription Port;
  Port.Enabled = true;
  for (const Machine::PciCapabilityDesc &Cap : Function.Config.Capabilities) {
    if (Cap.Type != Machine::PciCapabilityDesc::Kind::PciExpress) {
      continue;
    }
    Port.MaxWidth = Cap.MaxLinkWidth;
    if (Function.Config.LinkUp) {
      // A link speed or width of 0 means it trained at its maximum.
      Port.LinkWidth = Function.Config.LinkWidth != 0 ? Function.Config.LinkWidth : Cap.MaxLinkWidth;
      Port.LinkSpeed = Function.Config.LinkSpeed != 0 ? Function.Config.LinkSpeed : Cap.MaxLinkSpeed;
    }
    break;
  }
  return Port;
}

void DescribeStack(const Machine::BoardRootBridge &Root, unsigned Socket, SocketDescription &Out)
{
  IioStackDescription &Iio = Out.Iio;
  Iio.Enabled = true;
  Iio.BusBase = Root.BusBase;
  Iio.BusLimit = Root.BusLimit;
  Out.UncoreBus = Root.BusLimit;
  if (!Root.Io.empty()) {
    Iio.IoBase = static_cast<uint16_t>(Root.Io.front().Base);
    Iio.IoLimit = static_cast<uint16_t>(std::min<uint64_t>(Root.Io.front().Limit, 0xFFFF));
  }
  bool HaveLow = false;
  bool HaveHigh = false;
  for (const Machine::AddressRange &Range : Root.Mmio) {
    if (Range.Limit < kFourGb && !HaveLow) {
      Iio.MmiolBase = static_cast<uint32_t>(Range.Base);
      Iio.MmiolLimit = static_cast<uint32_t>(Range.Limit);
      HaveLow = true;
    } else if (Range.Base >= kFourGb && !HaveHigh) {
      Iio.MmiohBase = Range.Base;
      Iio.MmiohLimit = Range.Limit;
      HaveHigh = true;
    }
  }
  Iio.VtdBase = DefaultVtdBase(Socket);
  for (std::size_t P = 0; P < IIO_PORTS_PER_SOCKET; P++) {
    if (const Machine::BoardPciDevice *F = FindFunction(Root, IIO_PORT_DEVICE[P], IIO_PORT_FUNCTION[P])) {
      Iio.Ports[P] = PortOf(*F);
    }
  }
}

ChannelDescription DescribeChannel(const Machine::BoardChannel &Channel, const std::string &Where)
{
  std::vector<Machine::BoardDimm> Dimms = Channel.Dimms;
  std::sort(Dimms.begin(), Dimms.end(), [](const auto &A, const auto &B) { return A.Slot < B.Slot; });
  ChannelDescription Out;
  for (std::size_t Index = 0; Index < Dimms.size(); Index++) {
    const Machine::BoardDimm &Dimm = Dimms[Index];
    // Logical ranks follow the slots: a DIMM in slot 2 with slot 1 empty
    // has no rank numbers in the memory map.
    if (Dimm.Slot != Index) {
      throw std::invalid_argument(Where + ": DIMM slots must be filled from slot 0 up");
    }
    DimmDescription D;
    D.SizeMb = static_cast<uint32_t>(Dimm.Size >> 20);
    D.Ranks = Dimm.Ranks;
    D.X4 = Dimm.X4;
    D.VendorId = Dimm.VendorId;
    Out.Dimms.push_back(D);
  }
  return Out;
}

// The top of low memory: where the configuration window or the first MMIO
// window below 4 GB begins, on the 64 MB grid.
uint32_t TolmOf(const Machine::Board &Board)
{
  uint64_t Top = 0xFC000000ULL;
  if (Board.Chipset.EcamBase < kFourGb) {
    Top = std::min(Top, Board.Chipset.EcamBase);
  }
  for (const Machine::BoardRootBridge &Root : Board.RootBridges) {
    for (const Machine::AddressRange &Range : Root.Mmio) {
      if (Range.Base < kFourGb) {
        Top = std::min(Top, Range.Base);
      }
    }
  }
  return static_cast<uint32_t>(Top & ~((uint64_t{1} << MEMORY_MAP_UNIT_SHIFT) - 1));
}

}  // namespace

BoardDescription DescribeBoard(const Machine::Board &Board)
{
  BoardDescription Out;
  Out.MmcfgBase = Board.Chipset.EcamBase;
  Out.MmcfgSize = static_cast<uint32_t>(Board.Chipset.EcamBuses) * SIZE_1MB;
  Out.Tolm = TolmOf(Board);

  Out.Sockets.resize(Board.Processors.Sockets);
  for (unsigned S = 0; S < Out.Sockets.size(); S++) {
    SocketDescription &Socket = Out.Sockets[S];
    Socket.ProximityDomain = S;
    Socket.Iio.Enabled = false;
    for (const Machine::BoardRootBridge &Root : Board.RootBridges) {
      if (Root.Socket == S) {
        DescribeStack(Root, S, Socket);
        break;
      }
    }
  }

  std::string DramType;
  uint16_t Slowest = 0;
  for (const Machine::BoardMemoryNode &Node : Board.Memory.Nodes) {
    std::string Where = "memory node " + std::to_string(Node.Node());
    if (!Node.Enabled || Node.Socket >= Out.Sockets.size()) {
      continue;
    }
    auto &Controllers = Out.Sockets[Node.Socket].Controllers;
    if (Controllers.size() <= Node.Controller) {
      Controllers.resize(Node.Controller + 1);
    }
    auto &Channels = Controllers[Node.Controller].Channels;
    for (const Machine::BoardChannel &Channel : Node.Channels) {
      if (Channels.size() <= Channel.Channel) {
        Channels.resize(Channel.Channel + 1);
      }
      std::string ChannelWhere = Where + " channel " + std::to_string(Channel.Channel);
      Channels[Channel.Channel] = DescribeChannel(Channel, ChannelWhere);
      for (const Machine::BoardDimm &Dimm : Channel.Dimms) {
        if (!DramType.empty() && Dimm.Type != DramType) {
          throw std::invalid_argument(ChannelWhere + ": the board mixes DDR3 and DDR4");
        }
        DramType = Dimm.Type;
        Slowest = Slowest == 0 ? Dimm.Speed : std::min(Slowest, Dimm.Speed);
      }
    }
  }
  Out.Memory.DramType = DramType == "DDR3" ? MEMORY_MAP_DRAM_TYPE_DDR3 : MEMORY_MAP_DRAM_TYPE_DDR4;
  if (Slowest != 0) {
    Out.Memory.SpeedCode = SpeedCodeOf(Slowest);
  }
  ValidateBoard(Out);
  return Out;
}

}  // namespace PlatformFacts
