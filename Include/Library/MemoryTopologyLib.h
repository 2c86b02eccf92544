// Memory topology helpers: turn node, socket, controller, channel and rank
// numbers into each other, and reach the node, channel and DIMM records of
// the memory map without indexing past its tables.
//
// The numbering helpers that depend on the machine (controller layout,
// DIMMs per channel) read the map bound with MemoryTopologySetMap: the
// memory RAS driver binds its SMRAM copy once at start.  The record
// accessors take the map explicitly, so they serve the HOB read in place as
// well.  Every number the map itself supplies (counts, spare ranks, SAD
// channels) is bounded here before anyone uses it as an index.
#pragma once
#include <Guid/MemoryMapHob.h>

// Result of a helper whose input names no node, channel or chip select.
#define MEMORY_TOPOLOGY_INVALID 0xFF

// Binds the map that the numbering helpers read; NULL unbinds it.
VOID MemoryTopologySetMap(const MemoryMapHob *Map);
const MemoryMapHob *MemoryTopologyGetMap(VOID);

// Numbering helpers.  A SAD target id holds socket bits 1:0 in bits 1:0,
// the memory controller in bit 2 and socket bit 2 in bit 3.
UINT8 NodeToSocket(UINT8 Node);
UINT8 NodeToMcIndex(UINT8 Node);
UINT8 SocketMcToNode(UINT8 Socket, UINT8 Mc);
UINT8 SocketMcToTargetId(UINT8 Socket, UINT8 Mc);
UINT8 TargetIdToNode(UINT8 TargetId);
UINT8 TargetIdToSocket(UINT8 TargetId);
UINT8 TargetIdToMc(UINT8 TargetId);
UINT8 NodeChannelToSocketChannel(UINT8 Node, UINT8 Channel);
UINT8 RankToChipSelect(UINT8 Node, UINT8 Channel, UINT8 Rank);

// Record accessors: NULL when the map is NULL or an index is past its table.
const MemoryMapNode *MemoryMapGetNode(const MemoryMapHob *Map, UINT8 Node);
const MemoryMapChannel *MemoryMapGetChannel(const MemoryMapHob *Map, UINT8 Node, UINT8 Channel);
const MemoryMapDimm *MemoryMapGetDimm(const MemoryMapHob *Map, UINT8 Node, UINT8 Channel, UINT8 Dimm);

// TRUE for an enabled node; for a channel, also its node must be enabled.
BOOLEAN MemoryMapNodeEnabled(const MemoryMapHob *Map, UINT8 Node);
BOOLEAN MemoryMapChannelEnabled(const MemoryMapHob *Map, UINT8 Node, UINT8 Channel);

// Bounded readings of the map's own numbers.
UINT8 MemoryMapElementCount(const MemoryMapHob *Map);
UINT8 MemoryMapDimmCount(const MemoryMapChannel *Channel);
UINT8 MemoryMapSpareRank(const MemoryMapChannel *Channel, UINT8 Spare);
UINT8 MemoryMapSadRuleChannel(const MemoryMapNode *Node, UINT8 Rule);
