// The memory map built from boards: node numbering, channel and DIMM
// records, the address layout around the hole below 4 GB, and the boards
// the records cannot describe.
#include "PlatformFactsBuilder.h"

#include <Library/MemoryTopologyLib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace PlatformFacts;

namespace {

// Packed fields are copied out before gtest binds them to a reference.
template <typename T>
T Val(T Value)
{
  return Value;
}

constexpr uint32_t kGb = 16;  // 64 MB units per GB

// Makes a channel from pairs of size in GB and rank count, in slot order. The remaining DIMM
// fields keep their defaults, so a test sets only the ones it is about.
ChannelDescription Channel(std::initializer_list<std::pair<uint32_t, uint8_t>> Dimms)
{
  ChannelDescription Result;
  for (auto [SizeGb, Ranks] : Dimms) {
    DimmDescription Dimm;
    Dimm.SizeMb = SizeGb * 1024;
    Dimm.Ranks = Ranks;
    Result.Dimms.push_back(Dimm);
  }
  return Result;
}

// Keeps the map on the heap, since the record takes about 17 KB, and gives the topology helpers a
// stable address for as long as the caller holds the pointer.
std::unique_ptr<MemoryMapHob> Build(const BoardDescription &Board)
{
  return std::make_unique<MemoryMapHob>(BuildMemoryMapHob(Board));
}

// Base and Size are in 64 MB units. Size is the length of the address range, not the installed
// memory, so it includes the hole when the range crosses it.
struct ElementExpectation {
  uint8_t Node;
  uint32_t Base;
  uint32_t Size;
};

// One board with its expected layout. Elements are listed in address order, and Top is the end of
// the last one, also in 64 MB units.
struct LayoutCase {
  std::string Name;
  BoardDescription Board;
  uint8_t EnabledNodes;                      // bit n: node n enabled
  std::vector<ElementExpectation> Elements;
  uint32_t Top;
};

class MemoryMapLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Checks the expected literals of the case first, then compares the node, channel and DIMM records
// with the board description they were built from.
TEST_P(MemoryMapLayoutTest, NodesElementsAndRecordsMatchTheBoard)
{
  const LayoutCase &Case = GetParam();
  auto Map = Build(Case.Board);

  for (uint8_t N = 0; N < MEMORY_MAP_MAX_NODES; N++) {
    EXPECT_EQ(Map->Node[N].Enabled, (Case.EnabledNodes >> N) & 1) << "node " << int(N);
  }
  // The loop below indexes both tables by the expected count, so a different count has to stop the
  // test.
  ASSERT_EQ(Map->ElementCount, Case.Elements.size());
  for (std::size_t E = 0; E < Case.Elements.size(); E++) {
    SCOPED_TRACE(testing::Message() << "element " << E);
    EXPECT_EQ(Map->Element[E].Node, Case.Elements[E].Node);
    EXPECT_EQ(Val(Map->Element[E].Base), Case.Elements[E].Base);
    EXPECT_EQ(Val(Map->Element[E].Size), Case.Elements[E].Size);
  }
  EXPECT_EQ(TopOfMemoryUnits(Case.Board), Case.Top);

  // Every DIMM of the board at node socket * 2 + controller, with the
  // node-wide settings and one SAD rule per populated channel covering the
  // node's element.
  for (std::size_t S = 0; S < Case.Board.Sockets.size(); S++) {
    const SocketDescription &Socket = Case.Board.Sockets[S];
    // Presence is part of the loop condition, so an absent socket is passed over even though its
    // description still lists controllers.
    for (std::size_t Mc = 0; Socket.Present && Mc < Socket.Controllers.size(); Mc++) {
      const MemoryMapNode &Node = Map->Node[S * 2 + Mc];
      SCOPED_TRACE(testing::Message() << "socket " << S << " controller " << Mc);
      // A controller without DIMMs yields a disabled node whose other fields are not compared. The
      // EnabledNodes check above has already settled that the node is rightly disabled.
      if (!Node.Enabled) {
        continue;
      }
      EXPECT_EQ(Node.McLayout, Socket.SplitChannels() ? 2 : 1);
      EXPECT_EQ(Val(Node.DramType), MEMORY_MAP_DRAM_TYPE_DDR4);
      EXPECT_EQ(Node.DimmType, Case.Board.Memory.DimmType);
      EXPECT_EQ(Node.RasMode, Case.Board.Memory.RasMode);
      unsigned Rules = 0;
      for (std::size_t C = 0; C < MEMORY_MAP_MAX_CHANNELS; C++) {
        const auto &Channels = Socket.Controllers[Mc].Channels;
        // The bounds test comes first, because a controller may list fewer channels than the
        // record has room for. A listed channel without DIMMs counts as unpopulated too.
        bool Populated = C < Channels.size() && !Channels[C].Dimms.empty();
        const MemoryMapChannel &Record = Node.Channel[C];
        EXPECT_EQ(Record.Enabled, Populated) << "channel " << C;
        if (!Populated) {
          continue;
        }
        EXPECT_EQ(Record.DimmCount, Channels[C].Dimms.size());
        for (std::size_t D = 0; D < MEMORY_MAP_MAX_DIMMS; D++) {
          bool Present = D < Channels[C].Dimms.size();
          EXPECT_EQ(Record.Dimm[D].Present, Present);
          if (Present) {
            EXPECT_EQ(Val(Record.Dimm[D].Size), Channels[C].Dimms[D].SizeMb / 64);
            EXPECT_EQ(Record.Dimm[D].RankCount, Channels[C].Dimms[D].Ranks);
          }
        }
        Rules++;
      }
      // Valid rules are packed at the front of the table: with two populated channels, rules 0 and
      // 1 are valid and the rest are not.
      for (unsigned R = 0; R < MEMORY_MAP_MAX_SAD_RULES; R++) {
        EXPECT_EQ(Node.Sad[R].Valid, R < Rules) << "rule " << R;
      }
    }
  }
}

// Mixes the layouts to show that gaps do not shift node numbers. Nodes 0, 2, 3 and 7 hold memory,
// which is the mask 0x01 + 0x04 + 0x08 + 0x80 = 0x8D.
BoardDescription MixedBoard()
{
  // Socket 0: one controller, four channels.  Socket 1: two controllers of
  // two channels.  Socket 2: absent.  Socket 3: two controllers of four
  // channels, memory on the second one only.
  BoardDescription Board = MakeReferenceBoard(4);
  const ChannelDescription FourGb = Channel({{4, 1}});
  Board.Sockets[0].Controllers = {{{FourGb, FourGb, FourGb, FourGb}}};
  Board.Sockets[2].Present = false;
  // Empties the first controller but leaves it in place, so the second one is still controller 1
  // and its memory lands on node 3 * 2 + 1 = 7.
  Board.Sockets[3].Controllers[0].Channels.assign(4, ChannelDescription{});
  Board.Sockets[3].Controllers[1].Channels.assign(4, Channel({{8, 2}}));
  return Board;
}

// Node 0 always holds 16 GB here: 2 GB lie below the hole and 14 GB run from 4 GB to 18 GB, so its
// element is 18 GB long. Later nodes follow without a gap. In the mixed board, node 7 has four
// channels of 8 GB and runs from 50 GB to 82 GB, which is 80 GB of memory plus the 2 GB hole.
INSTANTIATE_TEST_SUITE_P(
  Boards, MemoryMapLayoutTest,
  ::testing::Values(
    // 4 channels of 8 GB: node 0 crosses the 2 GB hole, node 1 starts above it.
    LayoutCase{"OneSocket", MakeReferenceBoard(1), 0x03, {{0, 0, 18 * kGb}, {1, 18 * kGb, 16 * kGb}}, 34 * kGb},
    LayoutCase{"TwoSockets",
               MakeReferenceBoard(2),
               0x0F,
               {{0, 0, 18 * kGb}, {1, 18 * kGb, 16 * kGb}, {2, 34 * kGb, 16 * kGb}, {3, 50 * kGb, 16 * kGb}},
               66 * kGb},
    LayoutCase{"MixedControllers",
               MixedBoard(),
               0x8D,
               {{0, 0, 18 * kGb}, {2, 18 * kGb, 16 * kGb}, {3, 34 * kGb, 16 * kGb}, {7, 50 * kGb, 32 * kGb}},
               82 * kGb}),
  [](const auto &Info) { return Info.param.Name; });

// The helpers over the built map: node numbering socket * 2 + controller
// and the odd node's socket channels.
TEST(MemoryMapBuilder, TopologyHelpersAgreeWithTheBoard)
{
  auto Map = Build(MixedBoard());
  // The node helpers below take no map and read the registered one, so it is registered before the
  // first call.
  MemoryTopologySetMap(Map.get());
  EXPECT_EQ(NodeToMcIndex(0), 0);
  EXPECT_EQ(NodeToMcIndex(1), MEMORY_TOPOLOGY_INVALID);  // single-controller socket
  EXPECT_EQ(NodeToMcIndex(2), 0);
  EXPECT_EQ(NodeToMcIndex(3), 1);
  EXPECT_EQ(NodeToMcIndex(4), MEMORY_TOPOLOGY_INVALID);  // absent socket
  EXPECT_EQ(NodeToMcIndex(6), MEMORY_TOPOLOGY_INVALID);  // controller without DIMMs
  EXPECT_EQ(NodeToMcIndex(7), 0);  // four-channel controllers keep their own numbering
  EXPECT_EQ(Map->Node[7].McLayout, MEMORY_MAP_MC_LAYOUT_OWN_CHANNELS);
  EXPECT_EQ(NodeChannelToSocketChannel(0, 3), 3);
  // Socket 1 splits its channels between two controllers, so channel 1 of the odd node is socket
  // channel 2 + 1 = 3. Node 7 below keeps its own numbers, and its channel 3 stays 3.
  EXPECT_EQ(NodeChannelToSocketChannel(3, 1), 3);
  EXPECT_EQ(NodeChannelToSocketChannel(3, 2), MEMORY_TOPOLOGY_INVALID);
  EXPECT_EQ(NodeChannelToSocketChannel(7, 3), 3);
  for (uint8_t Node : {0, 2, 3, 7}) {
    for (uint8_t C = 0; C < MEMORY_MAP_MAX_CHANNELS; C++) {
      if (!MemoryMapChannelEnabled(Map.get(), Node, C)) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << "node " << int(Node) << " channel " << int(C));
      // One rule per channel in channel order, naming the socket channel.
      EXPECT_EQ(MemoryMapSadRuleChannel(&Map->Node[Node], C), NodeChannelToSocketChannel(Node, C));
    }
  }
  // The map is unregistered before Map frees it at the end of the scope, so no later test can
  // reach it through the helpers.
  MemoryTopologySetMap(nullptr);
}

// Puts a full three-DIMM channel next to a two-DIMM one, because the number of DIMMs and their
// ranks decide where rank numbers and chip selects fall.
TEST(MemoryMapBuilder, RanksSparesAndDimmFields)
{
  BoardDescription Board = MakeReferenceBoard(1);
  Board.Memory.DimmType = MEMORY_MAP_DIMM_TYPE_UDIMM;
  Board.Memory.RasMode = MEMORY_MAP_RAS_RANK_SPARING;
  auto &Channels = Board.Sockets[0].Controllers[0].Channels;
  Channels[0] = Channel({{16, 4}, {8, 2}, {8, 2}});   // ranks 0-3, 4-5, 6-7
  // The spares are given out of order on purpose: the record has to keep 7 before 5 and mark the
  // two unused entries as having no spare.
  Channels[0].SpareRanks = {7, 5};
  Channels[0].TagOnlyInLockstep = true;
  Channels[1] = Channel({{8, 2}, {8, 1}});            // ranks 0-1, 4
  // X4 and Ecc are changed on the second DIMM only, so its record can be told from those of DIMMs
  // with the default settings.
  Channels[1].Dimms[1].X4 = true;
  Channels[1].Dimms[1].Ecc = false;

  auto Map = Build(Board);
  const MemoryMapChannel &Three = Map->Node[0].Channel[0];
  EXPECT_EQ(Three.DimmCount, 3);
  EXPECT_EQ(Three.RankPresent, 0xFF);
  EXPECT_EQ(Three.SpareRank[0], 7);
  EXPECT_EQ(Three.SpareRank[1], 5);
  EXPECT_EQ(Three.SpareRank[2], MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(Three.SpareRank[3], MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(Three.Flags, MEMORY_MAP_CHANNEL_TAG_LOCKSTEP_ONLY);
  EXPECT_EQ(Val(Three.Dimm[0].Size), 16 * kGb);
  // The low four bits of the key are a code, not a plain rank count: four ranks give 4, while one
  // rank gives 2 further down.
  EXPECT_EQ(Three.Dimm[0].PowerKey2 & 0xF, 4);  // four ranks
  EXPECT_EQ(Three.Dimm[0].Flags, MEMORY_MAP_DIMM_FLAG_UDIMM_ECC);

  const MemoryMapChannel &Two = Map->Node[0].Channel[1];
  // The second DIMM starts at rank 4 whatever the first one holds, so ranks 0, 1 and 4 give 0x01 +
  // 0x02 + 0x10 = 0x13.
  EXPECT_EQ(Two.RankPresent, 0x13);
  EXPECT_EQ(Two.Flags, 0);
  EXPECT_EQ(Two.SpareRank[0], MEMORY_MAP_NO_SPARE_RANK);
  EXPECT_EQ(Two.Dimm[1].X4, 1);
  // Ecc was turned off for this DIMM, so the UDIMM ECC flag that DIMM 0 of the other channel
  // carries is missing here.
  EXPECT_EQ(Two.Dimm[1].Flags, 0);
  EXPECT_EQ(Two.Dimm[1].PowerKey2 & 0xF, 2);    // one rank
  EXPECT_EQ(Map->Node[0].RasMode, MEMORY_MAP_RAS_RANK_SPARING);

  // Chip selects of the three-DIMM channel: the third DIMM at 8 and 9.
  MemoryTopologySetMap(Map.get());
  // With three DIMMs, ranks 6 and 7 belong to the third one and move to chip selects 8 and 9. On
  // the two-DIMM channel, rank 7 keeps its own number.
  EXPECT_EQ(RankToChipSelect(0, 0, 6), 8);
  EXPECT_EQ(RankToChipSelect(0, 0, 7), 9);
  EXPECT_EQ(RankToChipSelect(0, 1, 7), 7);
  MemoryTopologySetMap(nullptr);
}

// Sets board-wide values that differ from those of the other tests, so a field the builder fails
// to copy shows up.
TEST(MemoryMapBuilder, FlagsAndXmpProfilesCarriedThrough)
{
  BoardDescription Board = MakeReferenceBoard(1);
  Board.Memory.XmpProfileMask = MEMORY_MAP_XMP_PROFILE1_AND_2;
  Board.Memory.PowerSavingsCapable = true;
  Board.Memory.ErrorInitMode = 2;
  Board.Memory.DramType = MEMORY_MAP_DRAM_TYPE_DDR3;
  Board.Memory.Xmp[1].CasLatency = 15;
  Board.Memory.Xmp[1].Trfc = 0x1A4;
  auto Map = Build(Board);
  EXPECT_EQ(Map->XmpProfileMask, 3);
  EXPECT_EQ(Map->PowerSavingsCapable, 1);
  EXPECT_EQ(Map->ErrorInitMode, 2);
  EXPECT_EQ(Val(Map->Node[1].DramType), MEMORY_MAP_DRAM_TYPE_DDR3);
  EXPECT_EQ(Map->Xmp[1].CasLatency, 15);
  // 0x1A4 needs more than eight bits, so a value cut to one byte would fail here.
  EXPECT_EQ(Val(Map->Xmp[1].Trfc), 0x1A4);
}

// Ranges around top of low memory, in 64 MB units: a range that crosses it
// spans the hole, one that ends exactly there leaves the next at 4 GB.
TEST(MemoryMapBuilder, RangesAroundTheHoleBelowFourGb)
{
  // The first three fields are in GB and describe the board; the last two are the expected range
  // of the second channel in 64 MB units.
  struct Case {
    uint32_t TolmGb;
    uint32_t FirstGb;
    uint32_t SecondGb;
    uint32_t SecondBase;
    uint32_t SecondLimit;
  };
  // In the first case, the second DIMM starts at 2 GB, fills 1 GB up to the 3 GB mark and puts its
  // other 1 GB above 4 GB, ending at 5 GB. In the second, the first DIMM ends exactly at the mark,
  // so the next begins at 4 GB. The third stays wholly below the mark. In the last, 1 GB lies
  // below and 3 GB above, ending at 7 GB.
  for (const Case &C : {Case{3, 2, 2, 2 * kGb, 5 * kGb}, Case{2, 2, 2, 4 * kGb, 6 * kGb},
                        Case{3, 1, 1, 1 * kGb, 2 * kGb}, Case{2, 1, 4, 1 * kGb, 7 * kGb}}) {
    SCOPED_TRACE(testing::Message() << "tolm " << C.TolmGb << " GB, " << C.FirstGb << " + " << C.SecondGb);
    BoardDescription Board = MakeReferenceBoard(1);
    // The shift turns GB into bytes within 32 bits, so a case can use at most 3 GB; 4 would wrap
    // to 0.
    Board.Tolm = C.TolmGb << 30;
    // One controller with two single-DIMM channels puts everything on node 0, with one SAD rule
    // for each DIMM.
    Board.Sockets[0].Controllers = {{{Channel({{C.FirstGb, 1}}), Channel({{C.SecondGb, 1}})}}};
    auto Map = Build(Board);
    const MemoryMapNode &Node = Map->Node[0];
    EXPECT_EQ(Val(Node.Sad[0].BaseLow), 0u);
    EXPECT_EQ(Val(Node.Sad[0].Limit), C.FirstGb * kGb);
    EXPECT_EQ(Val(Node.Sad[1].BaseLow), C.SecondBase);
    EXPECT_EQ(Val(Node.Sad[1].BaseHigh), 0u);
    EXPECT_EQ(Val(Node.Sad[1].Limit), C.SecondLimit);
    EXPECT_EQ(Val(Map->Element[0].Base), 0u);
    // The element starts at 0 and covers both rules, so its size equals the limit of the second
    // rule, with the hole counted in when it is crossed.
    EXPECT_EQ(Val(Map->Element[0].Size), C.SecondLimit);
  }
}

TEST(MemoryMapBuilder, BoardsTheRecordsCannotDescribeAreRefused)
{
  struct Case {
    std::string Name;
    void (*Change)(BoardDescription &);
  };
  // Each entry breaks one rule. A quad-rank third DIMM would need ranks 6 to 9, past the eight
  // that the rank mask holds. 100 MB is no multiple of 64 MB, and 0x7FF00000 lies 1 MB below a
  // multiple. The bus limit 0x10 is below socket 1's base of 0x80.
  const Case Cases[] = {
    {"five sockets", [](BoardDescription &B) { B.Sockets.resize(5, B.Sockets[0]); }},
    {"three controllers", [](BoardDescription &B) { B.Sockets[0].Controllers.push_back(B.Sockets[0].Controllers[0]); }},
    {"five channels on a controller",
     [](BoardDescription &B) { B.Sockets[0].Controllers[1].Channels.resize(5, Channel({{8, 2}})); }},
    {"four DIMMs", [](BoardDescription &B) { B.Sockets[0].Controllers[0].Channels[0] = Channel({{8, 1}, {8, 1}, {8, 1}, {8, 1}}); }},
    {"three ranks", [](BoardDescription &B) { B.Sockets[0].Controllers[0].Channels[0].Dimms[0].Ranks = 3; }},
    {"quad-rank third DIMM", [](BoardDescription &B) { B.Sockets[0].Controllers[0].Channels[0] = Channel({{8, 2}, {8, 2}, {8, 4}}); }},
    {"size off the grid", [](BoardDescription &B) { B.Sockets[0].Controllers[0].Channels[0].Dimms[0].SizeMb = 100; }},
    {"spare rank 8", [](BoardDescription &B) { B.Sockets[0].Controllers[0].Channels[0].SpareRanks = {8}; }},
    {"five spares", [](BoardDescription &B) { B.Sockets[0].Controllers[0].Channels[0].SpareRanks = {0, 1, 2, 3, 4}; }},
    {"top of low memory off the grid", [](BoardDescription &B) { B.Tolm = 0x7FF00000; }},
    {"no configuration buses", [](BoardDescription &B) { B.MmcfgSize = 0; }},
    {"bus limit below base", [](BoardDescription &B) { B.Sockets[1].Iio.BusLimit = 0x10; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BoardDescription Board = MakeReferenceBoard(2);
    C.Change(Board);
    // Both builders have to refuse every board, even when the broken part is not in their own
    // record: a bad bus range stops the memory map, and a bad DIMM stops the platform data.
    EXPECT_THROW(BuildMemoryMapHob(Board), std::invalid_argument);
    EXPECT_THROW(BuildPlatformData(Board), std::invalid_argument);
  }
  // The largest board the reference function makes, four sockets with three DIMMs per channel,
  // still has to be accepted.
  EXPECT_NO_THROW(BuildMemoryMapHob(MakeReferenceBoard(4, 3)));
  EXPECT_THROW(MakeReferenceBoard(5), std::invalid_argument);
}

}  // namespace
