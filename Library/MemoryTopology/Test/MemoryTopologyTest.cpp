// Memory topology helpers: numbering rules, the layout- and DIMM-dependent
// helpers over a small map, and the bounds on numbers read from the map.
#include <Library/MemoryTopologyLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

constexpr UINT8 kInvalid = MEMORY_TOPOLOGY_INVALID;

// Socket 0: one controller with four channels (node 0; node 1 absent), the
// channel 1 with three DIMMs.  Socket 1: two controllers of two channels
// (nodes 2 and 3).  Everything else absent.
class MemoryTopologyTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Map = std::make_unique<MemoryMapHob>();
    std::memset(Map.get(), 0, sizeof(MemoryMapHob));
    MemoryMapNode &N0 = Map->Node[0];
    N0.Enabled = 1;
    N0.McLayout = MEMORY_MAP_MC_LAYOUT_OWN_CHANNELS;
    for (auto &Channel : N0.Channel) {
      Channel.Enabled = 1;
      Channel.DimmCount = 2;
    }
    N0.Channel[1].DimmCount = 3;
    for (UINT8 Node : {2, 3}) {
      Map->Node[Node].Enabled = 1;
      Map->Node[Node].McLayout = MEMORY_MAP_MC_LAYOUT_SPLIT_CHANNELS;
      Map->Node[Node].Channel[0].Enabled = 1;
      Map->Node[Node].Channel[1].Enabled = 1;
    }
    // A stale channel record under an absent node must not count.
    Map->Node[1].Channel[0].Enabled = 1;
    MemoryTopologySetMap(Map.get());
  }

  void TearDown() override { MemoryTopologySetMap(nullptr); }

  std::unique_ptr<MemoryMapHob> Map;
};

TEST(MemoryTopologyNumbering, TargetIdsCarrySocketBitTwoOutsideTheNode)
{
  EXPECT_EQ(SocketMcToTargetId(5, 1), 13);
  EXPECT_EQ(TargetIdToNode(13), 3);
  EXPECT_EQ(TargetIdToSocket(13), 1);
  EXPECT_EQ(TargetIdToMc(13), 1);
  EXPECT_EQ(NodeToSocket(7), 3);
  EXPECT_EQ(SocketMcToNode(3, 1), 7);
  EXPECT_EQ(SocketMcToNode(2, 3), 5);  // only the controller's bit 0 counts

  for (UINT8 Socket = 0; Socket < MEMORY_MAP_MAX_SOCKETS; Socket++) {
    for (UINT8 Mc = 0; Mc < 2; Mc++) {
      SCOPED_TRACE(testing::Message() << "socket " << int(Socket) << " mc " << int(Mc));
      UINT8 TargetId = SocketMcToTargetId(Socket, Mc);
      EXPECT_EQ(TargetIdToNode(TargetId), SocketMcToNode(Socket, Mc));
      EXPECT_EQ(TargetIdToSocket(TargetId), Socket);
      EXPECT_EQ(TargetIdToMc(TargetId), Mc);
      EXPECT_EQ(NodeToSocket(SocketMcToNode(Socket, Mc)), Socket);
    }
  }
}

TEST_F(MemoryTopologyTest, ControllerAndSocketChannelFollowTheLayout)
{
  struct Case {
    UINT8 Node;
    UINT8 Channel;
    UINT8 McIndex;
    UINT8 SocketChannel;
  };
  const Case Cases[] = {
    {0, 0, 0, 0},              // one controller: channels unchanged
    {0, 3, 0, 3},
    {0, 4, 0, kInvalid},        // past the channel records
    {1, 0, kInvalid, kInvalid},      // absent node
    {2, 1, 0, 1},              // even node of a two-controller socket
    {2, 2, 0, kInvalid},
    {3, 0, 1, 2},              // odd node carries socket channels 2 and 3
    {3, 1, 1, 3},
    {3, 2, 1, kInvalid},
    {3, 3, 1, kInvalid},
    {3, 200, 1, kInvalid},
    {8, 0, kInvalid, kInvalid},      // past the node records
    {255, 0, kInvalid, kInvalid},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "node " << int(C.Node) << " channel " << int(C.Channel));
    EXPECT_EQ(NodeToMcIndex(C.Node), C.McIndex);
    EXPECT_EQ(NodeChannelToSocketChannel(C.Node, C.Channel), C.SocketChannel);
  }
}

TEST_F(MemoryTopologyTest, ChipSelectsOfTheThirdDimm)
{
  struct Case {
    UINT8 Node;
    UINT8 Channel;
    UINT8 Rank;
    UINT8 ChipSelect;
  };
  const Case Cases[] = {
    {0, 1, 5, 5},  {0, 1, 6, 8},  {0, 1, 7, 9},   // three DIMMs
    {0, 0, 6, 6},  {0, 0, 7, 7},                  // two DIMMs
    {0, 1, 8, kInvalid}, {0, 0, 255, kInvalid},   // no such rank
    {0, 4, 0, kInvalid}, {9, 0, 0, kInvalid},     // no such channel or node
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "node " << int(C.Node) << " channel " << int(C.Channel)
                                    << " rank " << int(C.Rank));
    EXPECT_EQ(RankToChipSelect(C.Node, C.Channel, C.Rank), C.ChipSelect);
  }
}

TEST_F(MemoryTopologyTest, WithoutAMapNothingIsPresent)
{
  MemoryTopologySetMap(nullptr);
  EXPECT_EQ(MemoryTopologyGetMap(), nullptr);
  EXPECT_EQ(NodeToMcIndex(0), kInvalid);
  EXPECT_EQ(NodeChannelToSocketChannel(0, 0), kInvalid);
  EXPECT_EQ(RankToChipSelect(0, 0, 0), kInvalid);
  EXPECT_EQ(MemoryMapGetNode(nullptr, 0), nullptr);
  EXPECT_EQ(MemoryMapElementCount(nullptr), 0);
  // The pure numbering needs no map.
  EXPECT_EQ(TargetIdToNode(13), 3);
}

TEST_F(MemoryTopologyTest, AccessorsStopAtTheTables)
{
  EXPECT_EQ(MemoryMapGetNode(Map.get(), 7), &Map->Node[7]);
  EXPECT_EQ(MemoryMapGetNode(Map.get(), 8), nullptr);
  EXPECT_EQ(MemoryMapGetChannel(Map.get(), 3, 3), &Map->Node[3].Channel[3]);
  EXPECT_EQ(MemoryMapGetChannel(Map.get(), 3, 4), nullptr);
  EXPECT_EQ(MemoryMapGetChannel(Map.get(), 8, 0), nullptr);
  EXPECT_EQ(MemoryMapGetDimm(Map.get(), 0, 1, 2), &Map->Node[0].Channel[1].Dimm[2]);
  EXPECT_EQ(MemoryMapGetDimm(Map.get(), 0, 1, 3), nullptr);

  EXPECT_TRUE(MemoryMapNodeEnabled(Map.get(), 0));
  EXPECT_FALSE(MemoryMapNodeEnabled(Map.get(), 1));
  EXPECT_FALSE(MemoryMapNodeEnabled(Map.get(), 8));
  EXPECT_TRUE(MemoryMapChannelEnabled(Map.get(), 3, 1));
  EXPECT_FALSE(MemoryMapChannelEnabled(Map.get(), 3, 2));
  EXPECT_FALSE(MemoryMapChannelEnabled(Map.get(), 1, 0));  // channel flag under an absent node
  EXPECT_FALSE(MemoryMapChannelEnabled(Map.get(), 0, 4));
}

// Counts and indices in the map come from its producer: each is cut to its
// table, and an out-of-range rank or channel reads as none.
TEST_F(MemoryTopologyTest, NumbersFromTheMapAreBounded)
{
  struct CountCase {
    UINT8 Stored;
    UINT8 Elements;
    UINT8 Dimms;
  };
  for (const CountCase &C : {CountCase{0, 0, 0}, CountCase{3, 3, 3}, CountCase{32, 32, 3},
                             CountCase{33, 32, 3}, CountCase{255, 32, 3}}) {
    SCOPED_TRACE(testing::Message() << "stored " << int(C.Stored));
    Map->ElementCount = C.Stored;
    Map->Node[0].Channel[0].DimmCount = C.Stored;
    EXPECT_EQ(MemoryMapElementCount(Map.get()), C.Elements);
    EXPECT_EQ(MemoryMapDimmCount(&Map->Node[0].Channel[0]), C.Dimms);
  }

  MemoryMapChannel &Channel = Map->Node[0].Channel[0];
  const UINT8 Spares[MEMORY_MAP_MAX_SPARE_RANKS] = {7, 8, 254, MEMORY_MAP_NO_SPARE_RANK};
  std::memcpy(Channel.SpareRank, Spares, sizeof(Spares));
  EXPECT_EQ(MemoryMapSpareRank(&Channel, 0), 7);
  EXPECT_EQ(MemoryMapSpareRank(&Channel, 1), MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(MemoryMapSpareRank(&Channel, 2), MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(MemoryMapSpareRank(&Channel, 3), MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(MemoryMapSpareRank(&Channel, 4), MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(MemoryMapSpareRank(nullptr, 0), MEMORY_MAP_NO_SPARE_RANK);

  MemoryMapNode &Node = Map->Node[3];
  Node.SadChannel[0].Channel = 3;
  Node.SadChannel[11].Channel = 4;
  EXPECT_EQ(MemoryMapSadRuleChannel(&Node, 0), 3);
  EXPECT_EQ(MemoryMapSadRuleChannel(&Node, 11), kInvalid);
  EXPECT_EQ(MemoryMapSadRuleChannel(&Node, 12), kInvalid);
}

}  // namespace
