// The platform information HOB, the platform data block and the IIO facts
// of a board.
#include "PlatformFactsBuilder.h"

#include <algorithm>

namespace PlatformFacts {

namespace {

// Both flags are needed: a stack's Enabled defaults to true, so an absent socket can still carry
// an enabled stack.
bool IioPresent(const SocketDescription &Socket)
{
  return Socket.Present && Socket.Iio.Enabled;
}

}  // namespace

// Starts from a zeroed HOB and copies the board-wide fields. The loop then adds one IOAPIC flag
// for each socket that has both a usable stack and an IOAPIC, so the other sockets' flags stay
// clear.
PlatformInfoHob BuildPlatformInfoHob(const BoardDescription &Board)
{
  // Validation comes first because the socket index goes straight into the flag macro.
  ValidateBoard(Board);
  PlatformInfoHob Info{};
  Info.BoardType = Board.BoardType;
  Info.MmcfgBase = Board.MmcfgBase;
  Info.MmcfgSize = Board.MmcfgSize;
  Info.Tolm = Board.Tolm;
  for (std::size_t S = 0; S < Board.Sockets.size(); S++) {
    if (IioPresent(Board.Sockets[S]) && Board.Sockets[S].Iio.IoApic) {
      Info.IoApicFlags |= PLATFORM_INFO_IOAPIC_FLAG(S);
    }
  }
  Info.X2ApicMode = Board.X2ApicMode ? PLATFORM_INFO_X2APIC_MODE_X2APIC : PLATFORM_INFO_X2APIC_MODE_XAPIC;
  return Info;
}

// Fills the block in one pass over the sockets, gathering the system MMIO windows on the way.
// Tables are indexed by socket id, so an absent socket leaves a zeroed entry and the later ones
// keep their places.
PlatformData BuildPlatformData(const BoardDescription &Board)
{
  ValidateBoard(Board);
  PlatformData Data{};
  Data.X2ApicIrSupport = Board.X2ApicIrSupport;
  Data.InterruptRemapSupport = Board.InterruptRemapSupport;
  Data.AtsSupport = Board.AtsSupport;
  Data.PlatformAddress = Board.PlatformAddress;
  Data.MmcfgBase = Board.MmcfgBase;
  Data.MmcfgSize = Board.MmcfgSize;

  bool AnyUnit = false;
  // Each base starts at the maximum and each limit at 0, so the first window merged in replaces
  // both.
  UINT32 MmiolBase = MAX_UINT32, MmiolLimit = 0;
  UINT64 MmiohBase = MAX_UINT64, MmiohLimit = 0;
  for (std::size_t S = 0; S < Board.Sockets.size(); S++) {
    const SocketDescription &Socket = Board.Sockets[S];
    if (!Socket.Present) {
      continue;
    }
    Data.Socket[S].Valid = 1;
    Data.Socket[S].UncoreBus = Socket.UncoreBus;
    Data.Socket[S].ProximityDomain = Socket.ProximityDomain;
    Data.MaxRatio[S] = Socket.MaxRatio;
    Data.MinRatio[S] = Socket.MinRatio;
    // The count alone does not say which sockets exist. With sockets 0 and 2 present, CpuCount is
    // 2 and SocketBitmap is 0x5.
    Data.CpuCount++;
    Data.SocketBitmap |= 1U << S;

    const IioStackDescription &Iio = Socket.Iio;
    // A socket without a stack still counts as a processor; only its IIO entries stay zero.
    if (!Iio.Enabled) {
      continue;
    }
    Data.SocketIio[S].Enabled = 1;
    Data.SocketIio[S].IioBus = Iio.BusBase;
    // One IIO unit per socket, at the socket's index: the ACPI code and the
    // error handler both take unit s as socket s's.
    PlatformIioUnit &Unit = Data.IioUnit[S];
    Unit.Valid = 1;
    Unit.SocketId = static_cast<UINT8>(S);
    Unit.BusBase = Iio.BusBase;
    Unit.BusLimit = Iio.BusLimit;
    Unit.IoBase = Iio.IoBase;
    Unit.IoLimit = Iio.IoLimit;
    Unit.MmiolBase = Iio.MmiolBase;
    Unit.MmiolLimit = Iio.MmiolLimit;
    Unit.MmiohBase = Iio.MmiohBase;
    Unit.MmiohLimit = Iio.MmiohLimit;
    Unit.VtdBase = Iio.VtdBase;
    // The unit count bounds loops over the unit table, so it reaches the
    // last valid unit even when a socket in between has none.
    Data.IioUnitCount = static_cast<UINT8>(S + 1);

    AnyUnit = true;
    MmiolBase = std::min(MmiolBase, Iio.MmiolBase);
    MmiolLimit = std::max(MmiolLimit, Iio.MmiolLimit);
    // A stack with no high window keeps base and limit at 0. Merging it would pull the system base
    // down to 0.
    if (Iio.MmiohLimit > Iio.MmiohBase) {
      Data.MmiohEnabled = 1;
      MmiohBase = std::min(MmiohBase, Iio.MmiohBase);
      MmiohLimit = std::max(MmiohLimit, Iio.MmiohLimit);
    }
  }
  // The system windows span the units' windows.
  if (AnyUnit) {
    Data.MmiolBase = MmiolBase;
    Data.MmiolLimit = MmiolLimit;
  }
  // Without this test, a board with no high window would report the MAX_UINT64 start value as its
  // base.
  if (Data.MmiohEnabled) {
    Data.MmiohBase = MmiohBase;
    Data.MmiohLimit = MmiohLimit;
  }

  Data.QpiFastMode = Board.QpiFastMode;
  Data.QpiLinkSpeed = Board.QpiLinkSpeed;
  Data.IsocVtdEnable[0] = Board.IsocVtdEnable[0];
  Data.IsocVtdEnable[1] = Board.IsocVtdEnable[1];
  Data.CpuStepping = Board.CpuStepping;
  Data.CpuType = Board.CpuType;
  Data.CpuSubType = Board.CpuSubType;
  // Counted in 64 MB units by the same address cursor as the memory map, so the two agree. With
  // Tolm at 2 GB (32 units), one 8 GB DIMM (128 units) spans the 32-unit hole and the top is 160.
  Data.TopOfMemory = TopOfMemoryUnits(Board);
  Data.RcRevision = Board.RcRevision;
  Data.PlatformOption = Board.PlatformOption;
  Data.NodeMaskReference = Board.NodeMaskReference;
  Data.ClusterOnDie = Board.ClusterOnDie;
  return Data;
}

// Ports of sockets without a usable stack are skipped and stay zero, which reads as disabled.
IioSystemData BuildIioSystemData(const BoardDescription &Board)
{
  ValidateBoard(Board);
  IioSystemData Iio{};
  Iio.DmaEnginePresent = Board.DmaEnginePresent;
  for (std::size_t S = 0; S < Board.Sockets.size(); S++) {
    if (!IioPresent(Board.Sockets[S])) {
      continue;
    }
    for (std::size_t Port = 0; Port < IIO_PORTS_PER_SOCKET; Port++) {
      const IioPortDescription &Description = Board.Sockets[S].Iio.Ports[Port];
      // The port arrays are flat, with the ports of all sockets in one index range.
      std::size_t P = IIO_PORT_INDEX(S, Port);
      Iio.PortEnabled[P] = Description.Enabled;
      Iio.PortMaxWidth[P] = Description.MaxWidth;
      Iio.PortLinkWidth[P] = Description.LinkWidth;
      Iio.PortLinkSpeed[P] = Description.LinkSpeed;
    }
  }
  return Iio;
}

}  // namespace PlatformFacts
