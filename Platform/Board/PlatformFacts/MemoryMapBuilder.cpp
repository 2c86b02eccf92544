// The memory map HOB of a board: node, channel and DIMM records, one SAD
// rule per populated channel, one memory element per node, and the board's
// RAS modes, XMP profiles and flags.
//
// Address layout: nodes in order 0 to 7, inside a node its channels in
// order, each taking as much address space as its DIMMs hold.  Memory that
// would reach past top of low memory continues at 4 GB; the range that
// crosses the hole keeps it inside (its size counts the hole), as the
// reference code's ranges do.
#include "PlatformFactsBuilder.h"

#include <functional>

namespace PlatformFacts {

namespace {

constexpr uint32_t kFourGbUnits = 1U << (32 - MEMORY_MAP_UNIT_SHIFT);

// Hands out address ranges in 64 MB units.
class AddressCursor {
public:
  explicit AddressCursor(uint32_t TolmUnits) : mTolm(TolmUnits) {}

  // Takes Size units of memory; returns the range's base, *Span the address
  // space it covers.
  uint32_t Take(uint32_t Size, uint32_t *Span)
  {
    if (mNext == mTolm && mTolm < kFourGbUnits) {
      mNext = kFourGbUnits;
    }
    uint32_t Base = mNext;
    *Span = Size;
    if (Base < mTolm && Base + Size > mTolm) {
      *Span += kFourGbUnits - mTolm;
    }
    mNext = Base + *Span;
    return Base;
  }

  uint32_t Top() const { return mNext; }

private:
  uint32_t mTolm;
  uint32_t mNext = 0;
};

uint32_t ChannelSizeUnits(const ChannelDescription &Channel)
{
  uint32_t Size = 0;
  for (const DimmDescription &Dimm : Channel.Dimms) {
    Size += Dimm.SizeMb >> (MEMORY_MAP_UNIT_SHIFT - 20);
  }
  return Size;
}

// Calls Visit(node, node channel, socket channel, channel) for every
// populated channel in address order.
void ForEachChannel(const BoardDescription &Board,
                    const std::function<void(uint8_t, uint8_t, uint8_t, const ChannelDescription &)> &Visit)
{
  for (std::size_t S = 0; S < Board.Sockets.size(); S++) {
    const SocketDescription &Socket = Board.Sockets[S];
    if (!Socket.Present) {
      continue;
    }
    bool Split = Socket.SplitChannels();
    for (std::size_t Mc = 0; Mc < Socket.Controllers.size(); Mc++) {
      uint8_t Node = static_cast<uint8_t>(S * 2 + Mc);
      const auto &Channels = Socket.Controllers[Mc].Channels;
      for (std::size_t C = 0; C < Channels.size(); C++) {
        if (Channels[C].Dimms.empty()) {
          continue;
        }
        uint8_t SocketChannel = static_cast<uint8_t>(Split ? Mc * 2 + C : C);
        Visit(Node, static_cast<uint8_t>(C), SocketChannel, Channels[C]);
      }
    }
  }
}

// Logical rank of rank R of the DIMM in Slot: slots 0 and 1 start at 0 and
// 4; with three DIMMs the third slot holds logical ranks 6 and 7.
uint8_t FirstLogicalRank(std::size_t DimmCount, std::size_t Slot)
{
  if (DimmCount == 3 && Slot == 2) {
    return 6;
  }
  return static_cast<uint8_t>(Slot * 4);
}

// Ranks code of the DIMM power table: 2, 3, 4 for one, two, four ranks.
uint8_t RanksCode(uint8_t Ranks)
{
  return Ranks == 4 ? 4 : Ranks == 2 ? 3 : 2;
}

void FillChannel(MemoryMapChannel &Record, const ChannelDescription &Channel, const MemoryDescription &Memory)
{
  Record.Enabled = 1;
  Record.Flags = Channel.TagOnlyInLockstep ? MEMORY_MAP_CHANNEL_TAG_LOCKSTEP_ONLY : 0;
  Record.DimmCount = static_cast<UINT8>(Channel.Dimms.size());
  for (std::size_t K = 0; K < MEMORY_MAP_MAX_SPARE_RANKS; K++) {
    Record.SpareRank[K] = K < Channel.SpareRanks.size() ? Channel.SpareRanks[K] : MEMORY_MAP_NO_SPARE_RANK;
  }
  for (std::size_t Slot = 0; Slot < Channel.Dimms.size(); Slot++) {
    const DimmDescription &Dimm = Channel.Dimms[Slot];
    MemoryMapDimm &Out = Record.Dimm[Slot];
    Out.Present = 1;
    Out.X4 = Dimm.X4;
    Out.RankCount = Dimm.Ranks;
    Out.PowerKey0 = Memory.DimmType;
    Out.PowerKey1 = Dimm.X4 ? 4 : 8;
    Out.PowerKey2 = RanksCode(Dimm.Ranks);
    Out.Flags = (Memory.DimmType == MEMORY_MAP_DIMM_TYPE_UDIMM && Dimm.Ecc) ? MEMORY_MAP_DIMM_FLAG_UDIMM_ECC : 0;
    Out.Size = Dimm.SizeMb >> (MEMORY_MAP_UNIT_SHIFT - 20);
    Out.VendorId = Dimm.VendorId;
    uint8_t First = FirstLogicalRank(Channel.Dimms.size(), Slot);
    for (uint8_t R = 0; R < Dimm.Ranks; R++) {
      Record.RankPresent |= static_cast<UINT8>(1U << (First + R));
    }
  }
}

}  // namespace

MemoryMapHob BuildMemoryMapHob(const BoardDescription &Board)
{
  ValidateBoard(Board);
  MemoryMapHob Map{};
  const MemoryDescription &Memory = Board.Memory;
  AddressCursor Cursor(Board.Tolm >> MEMORY_MAP_UNIT_SHIFT);
  uint8_t SadRules[MEMORY_MAP_MAX_NODES] = {};

  for (std::size_t S = 0; S < Board.Sockets.size(); S++) {
    const SocketDescription &Socket = Board.Sockets[S];
    for (std::size_t Mc = 0; Socket.Present && Mc < Socket.Controllers.size(); Mc++) {
      Map.Node[S * 2 + Mc].McLayout = Socket.SplitChannels() ? MEMORY_MAP_MC_LAYOUT_SPLIT_CHANNELS
                                                             : MEMORY_MAP_MC_LAYOUT_OWN_CHANNELS;
    }
  }

  ForEachChannel(Board, [&](uint8_t NodeIndex, uint8_t NodeChannel, uint8_t SocketChannel,
                            const ChannelDescription &Channel) {
    MemoryMapNode &Node = Map.Node[NodeIndex];
    if (!Node.Enabled) {
      Node.Enabled = 1;
      Node.DimmType = Memory.DimmType;
      Node.DramType = Memory.DramType;
      Node.Flags = Memory.NodeFlags;
      Node.SpeedCode = Memory.SpeedCode;
      Node.RasMode = Memory.RasMode;
      Node.RasMode2 = Memory.RasMode2;
    }
    FillChannel(Node.Channel[NodeChannel], Channel, Memory);

    uint32_t Span = 0;
    uint32_t Base = Cursor.Take(ChannelSizeUnits(Channel), &Span);
    // At most four channels per node, so the node's twelve rules suffice.
    uint8_t Rule = SadRules[NodeIndex]++;
    Node.Sad[Rule].Valid = 1;
    Node.Sad[Rule].BaseLow = Base;
    Node.Sad[Rule].BaseHigh = 0;
    Node.Sad[Rule].Limit = Base + Span;
    Node.SadChannel[Rule].Channel = SocketChannel;

    // Channels of a node are laid out back to back: the node's element
    // grows to the end of each (over the hole, when a channel starts at 4 GB).
    if (Map.ElementCount > 0 && Map.Element[Map.ElementCount - 1].Node == NodeIndex) {
      MemoryMapElement &Element = Map.Element[Map.ElementCount - 1];
      Element.Size = Base + Span - Element.Base;
    } else {
      MemoryMapElement &Element = Map.Element[Map.ElementCount++];
      Element.Node = NodeIndex;
      Element.Base = Base;
      Element.Size = Span;
    }
  });

  Map.XmpProfileMask = Memory.XmpProfileMask;
  Map.PowerSavingsCapable = Memory.PowerSavingsCapable;
  Map.ErrorInitMode = Memory.ErrorInitMode;
  for (std::size_t P = 0; P < MEMORY_MAP_XMP_PROFILES; P++) {
    Map.Xmp[P] = Memory.Xmp[P];
  }
  return Map;
}

uint32_t TopOfMemoryUnits(const BoardDescription &Board)
{
  ValidateBoard(Board);
  AddressCursor Cursor(Board.Tolm >> MEMORY_MAP_UNIT_SHIFT);
  ForEachChannel(Board, [&](uint8_t, uint8_t, uint8_t, const ChannelDescription &Channel) {
    uint32_t Span = 0;
    Cursor.Take(ChannelSizeUnits(Channel), &Span);
  });
  return Cursor.Top();
}

}  // namespace PlatformFacts
