// A reference board description for tests and for a boot without a board
// file: the usual even split of bus, I/O and MMIO space between sockets.
#include "BoardDescription.h"

#include <stdexcept>

namespace PlatformFacts {

BoardDescription MakeReferenceBoard(unsigned SocketCount, unsigned DimmsPerChannel)
{
  if (SocketCount < 1 || SocketCount > 4 || DimmsPerChannel < 1 || DimmsPerChannel > 3) {
    throw std::invalid_argument("reference board: 1 to 4 sockets, 1 to 3 DIMMs per channel");
  }
  BoardDescription Board;
  Board.RcRevision = 0x01230000;

  // Low MMIO from the end of the configuration window up to the local APIC
  // and flash area; high MMIO from 56 TB, 256 GB per socket.
  const uint64_t MmiolStart = Board.MmcfgBase + Board.MmcfgSize;
  const uint64_t MmiolEnd = 0xFC000000;
  const uint32_t BusSpan = 256 / SocketCount;
  const uint32_t IoSpan = 0x10000 / SocketCount;
  const uint64_t MmiolSpan = (MmiolEnd - MmiolStart) / SocketCount;
  const uint64_t MmiohStart = 0x380000000000ULL;
  const uint64_t MmiohSpan = 0x4000000000ULL;

  for (unsigned S = 0; S < SocketCount; S++) {
    SocketDescription Socket;
    Socket.ProximityDomain = S;
    Socket.MaxRatio = 30;
    Socket.MinRatio = 12;
    IioStackDescription &Iio = Socket.Iio;
    Iio.BusBase = static_cast<uint8_t>(S * BusSpan);
    Iio.BusLimit = static_cast<uint8_t>(S * BusSpan + BusSpan - 1);
    Socket.UncoreBus = Iio.BusLimit;  // the uncore sits on the stack's last bus
    // Socket 0 leaves the legacy I/O range below 0x1000 to the PCH.
    Iio.IoBase = static_cast<uint16_t>(S == 0 ? 0x1000 : S * IoSpan);
    Iio.IoLimit = static_cast<uint16_t>(S * IoSpan + IoSpan - 1);
    Iio.MmiolBase = static_cast<uint32_t>(MmiolStart + S * MmiolSpan);
    Iio.MmiolLimit = static_cast<uint32_t>(MmiolStart + (S + 1) * MmiolSpan - 1);
    Iio.MmiohBase = MmiohStart + S * MmiohSpan;
    Iio.MmiohLimit = MmiohStart + (S + 1) * MmiohSpan - 1;
    Iio.VtdBase = DefaultVtdBase(S);
    Iio.Ports[0] = {true, 4, 4, 2};  // DMI (on the other sockets a QPI-facing port)
    Iio.Ports[1] = {true, 16, 8, 3};
    Iio.Ports[3] = {true, 8, 8, 3};
    Iio.Ports[7] = {true, 16, 0, 0};  // enabled, link not trained

    for (unsigned Mc = 0; Mc < 2; Mc++) {
      MemoryControllerDescription Controller;
      for (unsigned C = 0; C < 2; C++) {
        ChannelDescription Channel;
        for (unsigned D = 0; D < DimmsPerChannel; D++) {
          DimmDescription Dimm;
          Dimm.VendorId = 0xCE00;
          Channel.Dimms.push_back(Dimm);
        }
        Controller.Channels.push_back(Channel);
      }
      Socket.Controllers.push_back(Controller);
    }
    Board.Sockets.push_back(Socket);
  }
  return Board;
}

}  // namespace PlatformFacts
