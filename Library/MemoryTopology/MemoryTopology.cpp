// Memory topology helpers over the memory map.  See MemoryTopologyLib.h.
#include <Library/MemoryTopologyLib.h>

// Set once by the driver's start; read-only afterwards, so the helpers may
// run on several processors at once.
static const MemoryMapHob *mMemoryMap;

VOID MemoryTopologySetMap(const MemoryMapHob *Map)
{
  mMemoryMap = Map;
}

const MemoryMapHob *MemoryTopologyGetMap(VOID)
{
  return mMemoryMap;
}

UINT8 NodeToSocket(UINT8 Node)
{
  return (UINT8)(Node / 2);
}

UINT8 NodeToMcIndex(UINT8 Node)
{
  if (!MemoryMapNodeEnabled(mMemoryMap, Node)) {
    return MEMORY_TOPOLOGY_INVALID;
  }
  if (mMemoryMap->Node[Node].McLayout == MEMORY_MAP_MC_LAYOUT_SPLIT_CHANNELS) {
    return (UINT8)(Node & 1);
  }
  return 0;
}

UINT8 SocketMcToNode(UINT8 Socket, UINT8 Mc)
{
  return (UINT8)(Socket * 2 + (Mc & 1));
}

UINT8 SocketMcToTargetId(UINT8 Socket, UINT8 Mc)
{
  return (UINT8)((Socket & 3) + (Socket & 4) * 2 + Mc * 4);
}

UINT8 TargetIdToNode(UINT8 TargetId)
{
  // Socket bit 2 (target id bit 3) is not part of the node number.
  return (UINT8)((TargetId & 3) * 2 + ((TargetId >> 2) & 1));
}

UINT8 TargetIdToSocket(UINT8 TargetId)
{
  return (UINT8)(TargetId & 3);
}

UINT8 TargetIdToMc(UINT8 TargetId)
{
  return (UINT8)((TargetId >> 2) & 1);
}

UINT8 NodeChannelToSocketChannel(UINT8 Node, UINT8 Channel)
{
  if (!MemoryMapNodeEnabled(mMemoryMap, Node)) {
    return MEMORY_TOPOLOGY_INVALID;
  }
  // The result indexes a node's channel records: a channel number past
  // them has no socket channel, whatever the layout.
  if (Channel >= MEMORY_MAP_MAX_CHANNELS) {
    return MEMORY_TOPOLOGY_INVALID;
  }
  if (mMemoryMap->Node[Node].McLayout == MEMORY_MAP_MC_LAYOUT_SPLIT_CHANNELS) {
    // Two controllers of two channels: the odd node carries the socket's
    // channels 2 and 3 as its own 0 and 1.
    if (Channel >= 2) {
      return MEMORY_TOPOLOGY_INVALID;
    }
    return (Node & 1) != 0 ? (UINT8)(Channel + 2) : Channel;
  }
  return Channel;
}

UINT8 RankToChipSelect(UINT8 Node, UINT8 Channel, UINT8 Rank)
{
  if (Rank >= MEMORY_MAP_MAX_RANKS) {
    return MEMORY_TOPOLOGY_INVALID;
  }
  const MemoryMapChannel *Record = MemoryMapGetChannel(mMemoryMap, Node, Channel);
  if (Record == NULL) {
    return MEMORY_TOPOLOGY_INVALID;
  }
  // With three DIMMs the third one sits at chip selects 8 and 9 and carries
  // logical ranks 6 and 7.
  if (Record->DimmCount == 3 && Rank >= 6) {
    return (UINT8)(Rank + 2);
  }
  return Rank;
}

const MemoryMapNode *MemoryMapGetNode(const MemoryMapHob *Map, UINT8 Node)
{
  if (Map == NULL || Node >= MEMORY_MAP_MAX_NODES) {
    return NULL;
  }
  return &Map->Node[Node];
}

const MemoryMapChannel *MemoryMapGetChannel(const MemoryMapHob *Map, UINT8 Node, UINT8 Channel)
{
  const MemoryMapNode *Record = MemoryMapGetNode(Map, Node);
  if (Record == NULL || Channel >= MEMORY_MAP_MAX_CHANNELS) {
    return NULL;
  }
  return &Record->Channel[Channel];
}

const MemoryMapDimm *MemoryMapGetDimm(const MemoryMapHob *Map, UINT8 Node, UINT8 Channel, UINT8 Dimm)
{
  const MemoryMapChannel *Record = MemoryMapGetChannel(Map, Node, Channel);
  if (Record == NULL || Dimm >= MEMORY_MAP_MAX_DIMMS) {
    return NULL;
  }
  return &Record->Dimm[Dimm];
}

BOOLEAN MemoryMapNodeEnabled(const MemoryMapHob *Map, UINT8 Node)
{
  const MemoryMapNode *Record = MemoryMapGetNode(Map, Node);
  return Record != NULL && Record->Enabled != 0;
}

BOOLEAN MemoryMapChannelEnabled(const MemoryMapHob *Map, UINT8 Node, UINT8 Channel)
{
  const MemoryMapChannel *Record = MemoryMapGetChannel(Map, Node, Channel);
  return Record != NULL && Map->Node[Node].Enabled != 0 && Record->Enabled != 0;
}

UINT8 MemoryMapElementCount(const MemoryMapHob *Map)
{
  if (Map == NULL) {
    return 0;
  }
  // The count is the producer's; the table has room for 32 entries only.
  return Map->ElementCount > MEMORY_MAP_MAX_ELEMENTS ? (UINT8)MEMORY_MAP_MAX_ELEMENTS : Map->ElementCount;
}

UINT8 MemoryMapDimmCount(const MemoryMapChannel *Channel)
{
  if (Channel == NULL) {
    return 0;
  }
  return Channel->DimmCount > MEMORY_MAP_MAX_DIMMS ? (UINT8)MEMORY_MAP_MAX_DIMMS : Channel->DimmCount;
}

UINT8 MemoryMapSpareRank(const MemoryMapChannel *Channel, UINT8 Spare)
{
  if (Channel == NULL || Spare >= MEMORY_MAP_MAX_SPARE_RANKS) {
    return MEMORY_MAP_NO_SPARE_RANK;
  }
  // A spare entry names a logical rank and is used to index per-rank
  // tables: anything that is not a rank of the channel counts as no spare.
  UINT8 Rank = Channel->SpareRank[Spare];
  return Rank < MEMORY_MAP_MAX_RANKS ? Rank : (UINT8)MEMORY_MAP_NO_SPARE_RANK;
}

UINT8 MemoryMapSadRuleChannel(const MemoryMapNode *Node, UINT8 Rule)
{
  if (Node == NULL || Rule >= MEMORY_MAP_MAX_SAD_RULES) {
    return MEMORY_TOPOLOGY_INVALID;
  }
  // The rule's channel is a socket channel and picks a channel record.
  UINT8 Channel = Node->SadChannel[Rule].Channel;
  return Channel < MEMORY_MAP_MAX_CHANNELS ? Channel : (UINT8)MEMORY_TOPOLOGY_INVALID;
}
