// The records of the embedded default board, through the JSON board's
// description, and the boards the adapter refuses.
#include "BoardAdapter.h"
#include "PlatformFactsBuilder.h"

#include <Library/MemoryTopologyLib.h>

#include <gtest/gtest.h>

#include <memory>

using namespace PlatformFacts;

namespace {

// The argument is taken by value, so a field of a packed record is copied to an aligned temporary
// first. The gtest macros take their operands by reference, which a misaligned field cannot offer.
template <typename T>
T Val(T Value)
{
  return Value;
}

// Runs the default board through DescribeBoard and then through each of the four builders, so a
// wrong value here can come from the adapter or from a builder.
TEST(BoardAdapter, DefaultBoardRecords)
{
  Machine::Board Board = Machine::Board::Default();
  BoardDescription Description = DescribeBoard(Board);

  PlatformInfoHob Info = BuildPlatformInfoHob(Description);
  EXPECT_EQ(Val(Info.MmcfgBase), 0x80000000u);
  EXPECT_EQ(Val(Info.MmcfgSize), 256u * SIZE_1MB);
  EXPECT_EQ(Val(Info.Tolm), 0x80000000u);
  // Socket S reports its I/O APIC in bit S + 1, so sockets 0 and 1 give 0x02 | 0x04 = 0x06.
  EXPECT_EQ(Info.IoApicFlags, 0x06);

  PlatformData Data = BuildPlatformData(Description);
  EXPECT_EQ(Data.CpuCount, 2);
  EXPECT_EQ(Val(Data.SocketBitmap), 0x3u);
  EXPECT_EQ(Data.IioUnitCount, 2);
  EXPECT_EQ(Data.IioUnit[1].BusBase, 0x80);
  EXPECT_EQ(Data.IioUnit[1].BusLimit, 0xFF);
  EXPECT_EQ(Data.Socket[0].UncoreBus, 0x7F);
  EXPECT_EQ(Val(Data.IioUnit[0].IoBase), 0x1000);
  EXPECT_EQ(Val(Data.IioUnit[0].IoLimit), 0x7FFF);
  // The windows come from the board's root bridges: low MMIO first, high second.
  const auto &Second = Board.RootBridges[1].Mmio;
  // The checks below index both windows, so a bridge with another number of windows has to end the
  // test here.
  ASSERT_EQ(Second.size(), 2u);
  EXPECT_EQ(Val(Data.IioUnit[1].MmiolBase), Second[0].Base);
  EXPECT_EQ(Val(Data.IioUnit[1].MmiolLimit), Second[0].Limit);
  EXPECT_EQ(Val(Data.IioUnit[1].MmiohBase), Second[1].Base);
  EXPECT_EQ(Val(Data.MmiolBase), Board.RootBridges[0].Mmio[0].Base);
  // The board-wide window ends where the highest socket's window ends, here that of socket 1.
  EXPECT_EQ(Val(Data.MmiohLimit), Second[1].Limit);
  EXPECT_EQ(Data.MmiohEnabled, 1);

  // Root ports at 1.0, 2.0 and 3.0 of socket 0 (ports 1, 3, 7), 1.0 of
  // socket 1; the host bridge at 0.0 stands for socket 0's DMI port.
  IioSystemData Iio = BuildIioSystemData(Description);
  for (std::size_t P = 0; P < IIO_MAX_PORTS; P++) {
    // Each socket owns 11 consecutive port entries, so port 1 of socket 1 is entry 1 * 11 + 1 =
    // 12.
    bool Expected = P == 0 || P == 1 || P == 3 || P == 7 || P == 12;
    EXPECT_EQ(Iio.PortEnabled[P], Expected) << "port " << P;
  }
  EXPECT_EQ(Iio.PortMaxWidth[1], 8);
  EXPECT_EQ(Iio.PortLinkWidth[3], 16);
  EXPECT_EQ(Iio.PortLinkSpeed[3], 3);

  auto Map = std::make_unique<MemoryMapHob>(BuildMemoryMapHob(Description));
  // Topology helpers that take no map argument, such as NodeChannelToSocketChannel, work on the
  // map registered here. It has to stay alive until the reset at the end of the test.
  MemoryTopologySetMap(Map.get());
  for (uint8_t Node = 0; Node < MEMORY_MAP_MAX_NODES; Node++) {
    EXPECT_EQ(Map->Node[Node].Enabled, Node < 4) << "node " << int(Node);
  }
  // Two controllers of two channels per socket: the odd node carries the
  // socket's channels 2 and 3, and so do its SAD rules.
  for (uint8_t Node = 0; Node < 4; Node++) {
    EXPECT_EQ(Map->Node[Node].McLayout, MEMORY_MAP_MC_LAYOUT_SPLIT_CHANNELS) << "node " << int(Node);
  }
  // Node 1 is the second controller of socket 0, whose channels follow the first one's two: 2 + 1
  // = 3. Its channel 2 does not exist, hence the invalid answer on the next check.
  EXPECT_EQ(NodeChannelToSocketChannel(1, 1), 3);
  EXPECT_EQ(NodeChannelToSocketChannel(1, 2), MEMORY_TOPOLOGY_INVALID);
  EXPECT_EQ(MemoryMapSadRuleChannel(&Map->Node[3], 1), 3);
  EXPECT_TRUE(MemoryMapChannelEnabled(Map.get(), 3, 1));
  EXPECT_FALSE(MemoryMapChannelEnabled(Map.get(), 3, 2));
  EXPECT_EQ(Map->Node[3].Channel[0].DimmCount, 2);
  EXPECT_EQ(Val(Map->Node[3].Channel[0].Dimm[1].Size), 4u * 16u);
  const MemoryMapChannel &Channel0 = Map->Node[0].Channel[0];
  EXPECT_EQ(Channel0.DimmCount, 2);
  // Each DIMM's ranks start at a multiple of four here: two dual-rank DIMMs take ranks 0-1 and
  // 4-5, which sets bits 0, 1, 4 and 5.
  EXPECT_EQ(Channel0.RankPresent, 0x33);
  EXPECT_EQ(Val(Channel0.Dimm[1].Size), 8u * 16u);
  EXPECT_EQ(Channel0.Dimm[1].X4, 1);
  EXPECT_EQ(Val(Channel0.Dimm[1].VendorId), 0x00CE);
  EXPECT_EQ(Val(Map->Node[2].Channel[0].Dimm[0].Size), 16u * 16u);
  EXPECT_EQ(Val(Map->Node[0].DramType), MEMORY_MAP_DRAM_TYPE_DDR4);
  EXPECT_EQ(Val(Map->Node[0].SpeedCode), 6);  // 2133 MT/s
  EXPECT_EQ(Map->ElementCount, 4);
  MemoryTopologySetMap(nullptr);
}

TEST(BoardAdapter, BoardsTheRecordsCannotDescribe)
{
  struct Case {
    const char *Name;
    void (*Change)(Machine::Board &);
  };
  const Case Cases[] = {
    {"mixed DDR3 and DDR4", [](Machine::Board &B) { B.Memory.Nodes[3].Channels[1].Dimms[0].Type = "DDR3"; }},
    {"slot 1 empty under slot 2", [](Machine::Board &B) { B.Memory.Nodes[0].Channels[0].Dimms[1].Slot = 2; }},
    {"three ranks", [](Machine::Board &B) { B.Memory.Nodes[0].Channels[0].Dimms[0].Ranks = 3; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case starts from a fresh default board, so one change cannot be the reason for another
    // case's refusal.
    Machine::Board Board = Machine::Board::Default();
    C.Change(Board);
    EXPECT_THROW(DescribeBoard(Board), std::invalid_argument);
  }
}

TEST(BoardAdapter, Ddr3BoardAndASocketWithoutRootBridge)
{
  Machine::Board Board = Machine::Board::Default();
  // All DIMMs change together, because a board mixing DDR3 and DDR4 is refused.
  for (auto &Node : Board.Memory.Nodes) {
    for (auto &Channel : Node.Channels) {
      for (auto &Dimm : Channel.Dimms) {
        Dimm.Type = "DDR3";
        Dimm.Speed = 1600;
      }
    }
  }
  // Removes socket 1's root bridge while its processor and memory stay. The checks below expect
  // the socket to remain valid with its IIO disabled, and only socket 0 to set an I/O APIC bit.
  Board.RootBridges.erase(Board.RootBridges.begin() + 1);
  BoardDescription Description = DescribeBoard(Board);
  auto Map = std::make_unique<MemoryMapHob>(BuildMemoryMapHob(Description));
  EXPECT_EQ(Val(Map->Node[3].DramType), MEMORY_MAP_DRAM_TYPE_DDR3);
  EXPECT_EQ(Val(Map->Node[3].SpeedCode), 2);
  PlatformData Data = BuildPlatformData(Description);
  EXPECT_EQ(Data.Socket[1].Valid, 1);
  EXPECT_EQ(Data.SocketIio[1].Enabled, 0);
  EXPECT_EQ(Data.IioUnit[1].Valid, 0);
  EXPECT_EQ(Data.IioUnitCount, 1);
  EXPECT_EQ(BuildPlatformInfoHob(Description).IoApicFlags, 0x02);
}

}  // namespace
