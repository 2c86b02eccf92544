// Correctable-error counters: the scan that names the memory nodes with an
// overflowed rank, the per-rank check that clears an overflow, resets its
// counter and re-arms the socket's signal, the location of the last
// overflow per node, the pending-node mask of recovery work in progress,
// and the ClearRankOverflow event slot (the last action for an overflow no
// recovery took).
//
// All callers run inside one SMI on one processor.
#include "MemoryRasSmm.h"

#include <Library/MemoryTopologyLib.h>

namespace {

// One write re-arms the socket's signal (bit 16) and clears it (bit 1), so
// the next overflow signals again.
VOID RearmOverflowSignal(UINT8 Socket, UINT32 Signal)
{
  WriteCsr(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL,
           (Signal | OVERFLOW_SIGNAL_ARMED) & ~(UINT32)OVERFLOW_SIGNAL_ACTIVE);
}

BOOLEAN ValidRank(UINT8 Node, UINT8 Channel, UINT8 Rank)
{
  return Node < MEMORY_MAP_MAX_NODES && Channel < MEMORY_MAP_MAX_CHANNELS && Rank < MEMORY_MAP_MAX_RANKS;
}

}  // namespace

EFI_STATUS EFIAPI ScanCorrectedErrors(UINT32 *NodeMask)
{
  if (NodeMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *NodeMask = 0;
  for (UINT8 Socket = 0; Socket < MEMORY_MAP_MAX_SOCKETS; Socket++) {
    BOOLEAN Overflow = FALSE;
    UINT32 Signal = 0;
    for (UINT8 Node = (UINT8)(Socket * 2); Node < Socket * 2 + 2; Node++) {
      if (!MemoryMapNodeEnabled(gMemoryRas.MemoryMap, Node)) {
        continue;
      }
      Signal = ReadCsr(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL);
      const UINT32 Active = OVERFLOW_SIGNAL_ACTIVE | OVERFLOW_SIGNAL_ARMED;
      if ((Signal & Active) != Active) {
        continue;
      }
      for (UINT8 Channel = 0; Channel < MEMORY_MAP_MAX_CHANNELS; Channel++) {
        if (!MemoryMapChannelEnabled(gMemoryRas.MemoryMap, Node, Channel)) {
          continue;
        }
        if ((ReadCsr(Node, Channel, CSR_RANK_OVERFLOW) & RANK_OVERFLOW_MASK) != 0) {
          *NodeMask |= 1u << Node;
          Overflow = TRUE;
          break;
        }
      }
    }
    if (Overflow) {
      RearmOverflowSignal(Socket, Signal);
    }
  }
  return EFI_SUCCESS;
}

VOID ResetRankErrorCounter(UINT8 Node, UINT8 Channel, UINT8 Rank)
{
  if (!ValidRank(Node, Channel, Rank)) {
    return;
  }
  // The overflow flags are write-1-to-clear: the rank's own flag is
  // written 1, its neighbour's 0 so that its overflow stays visible.
  UINT32 Counter = ReadCsr(Node, Channel, RankErrorCounterCsr(Rank));
  if ((Rank & 1) == 0) {
    Counter = (Counter & ~(RANK_COUNTER_EVEN_COUNT | RANK_COUNTER_ODD_FLAG)) | RANK_COUNTER_EVEN_FLAG;
  } else {
    Counter = (Counter & ~(RANK_COUNTER_ODD_COUNT | RANK_COUNTER_EVEN_FLAG)) | RANK_COUNTER_ODD_FLAG;
  }
  WriteCsr(Node, Channel, RankErrorCounterCsr(Rank), Counter);
}

VOID RecordErrorLocation(UINT8 Node, UINT8 Channel, UINT8 Rank)
{
  if (!ValidRank(Node, Channel, Rank)) {
    return;
  }
  UINT8 ChipSelect = RankToChipSelect(Node, Channel, Rank);
  if (ChipSelect == MEMORY_TOPOLOGY_INVALID) {
    return;
  }
  MemoryRasLocation Location = {Channel, (UINT8)(ChipSelect / 4), (UINT8)(ChipSelect % 4)};
  const MemoryMapNode *Record = MemoryMapGetNode(gMemoryRas.MemoryMap, Node);
  if (Record != NULL && (Record->RasMode & MEMORY_MAP_RAS_LOCKSTEP) != 0) {
    // In lockstep two channels carry one cache line, each with half of the
    // devices: a failing device past the first half is on the partner.
    // Channels pair as 0/1 and 2/3, so the partner is channel ^ 1; it always
    // names a channel of the node.
    UINT8 Device = (UINT8)(ReadCsr(Node, Channel, DeviceTagCsr(Rank)) & DEVICE_TAG_DEVICE_MASK);
    const MemoryMapDimm *Dimm = MemoryMapGetDimm(gMemoryRas.MemoryMap, Node, Channel, Location.Dimm);
    UINT8 LastDevice = (Dimm != NULL && Dimm->X4 != 0) ? LOCKSTEP_X4_LAST_DEVICE : LOCKSTEP_X8_LAST_DEVICE;
    if (Device > LastDevice) {
      Location.Channel = (UINT8)(Channel ^ 1);
    }
  }
  gMemoryRas.LastErrorLocation[Node] = Location;
}

BOOLEAN CheckRankOverflow(UINT8 Node, UINT8 Channel, UINT8 Rank)
{
  if (!ValidRank(Node, Channel, Rank)) {
    return FALSE;
  }
  UINT32 RankBit = 1u << Rank;
  if ((ReadCsr(Node, Channel, CSR_RANK_OVERFLOW) & RankBit) == 0) {
    return FALSE;
  }
  ResetRankErrorCounter(Node, Channel, Rank);
  // Only the rank's own bit is written: the others are write-1-to-clear
  // and belong to overflows not handled yet.
  WriteCsr(Node, Channel, CSR_RANK_OVERFLOW, RankBit);
  if ((ReadCsr(Node, Channel, CSR_RANK_OVERFLOW) & RankBit) != 0) {
    WriteCsr(Node, Channel, CSR_RANK_OVERFLOW, RankBit);
  }
  UINT8 Socket = NodeToSocket(Node);
  RearmOverflowSignal(Socket, ReadCsr(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL));
  RecordErrorLocation(Node, Channel, Rank);
  return TRUE;
}

EFI_STATUS EFIAPI ClearRankOverflow(UINT8 Node, UINT32 EventType, UINT8 *Handled)
{
  if (Handled == NULL || Node >= MEMORY_MAP_MAX_NODES) {
    if (Handled != NULL) {
      *Handled = 0;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Handled = 0;
  if (EventType == MEMORY_RAS_EVENT_PENDING) {
    return EFI_SUCCESS;
  }
  for (UINT8 Channel = 0; Channel < MEMORY_MAP_MAX_CHANNELS; Channel++) {
    if (!MemoryMapChannelEnabled(gMemoryRas.MemoryMap, Node, Channel)) {
      continue;
    }
    for (UINT8 Rank = 0; Rank < MEMORY_MAP_MAX_RANKS; Rank++) {
      if (CheckRankOverflow(Node, Channel, Rank)) {
        ResetRankErrorCounter(Node, Channel, Rank);
        *Handled = 1;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_SUCCESS;
}

UINT32 EFIAPI GetPendingNodeMask(UINT32 *NodeMask)
{
  if (NodeMask != NULL) {
    *NodeMask = gMemoryRas.PendingNodeMask;
  }
  return gMemoryRas.PendingNodeMask;
}

UINT8 EFIAPI GetLastErrorLocation(UINT8 Node, UINT8 *Channel, UINT8 *Dimm, UINT8 *Rank)
{
  // The result is a byte, so a node past the table cannot be refused with
  // a status: every output reads "unknown" (all ones) instead.
  MemoryRasLocation Location = {0xFF, 0xFF, 0xFF};
  if (Node < MEMORY_MAP_MAX_NODES) {
    Location = gMemoryRas.LastErrorLocation[Node];
  }
  if (Channel != NULL) {
    *Channel = Location.Channel;
  }
  if (Dimm != NULL) {
    *Dimm = Location.Dimm;
  }
  if (Rank != NULL) {
    *Rank = Location.Rank;
  }
  return Location.Rank;
}

EFI_STATUS UpdateRasEventMask(UINT8 Node, UINT32 Operation, UINT32 *Value)
{
  // The node selects a bit of a 32-bit mask of eight nodes.
  if (Node >= MEMORY_MAP_MAX_NODES || Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 NodeBit = 1u << Node;
  if (Operation == RAS_EVENT_MASK_SET) {
    if (*Value == 1) {
      gMemoryRas.PendingNodeMask |= NodeBit;
    } else if (*Value == 0) {
      gMemoryRas.PendingNodeMask &= ~NodeBit;
    }
  } else if (Operation == RAS_EVENT_MASK_GET) {
    *Value = (gMemoryRas.PendingNodeMask & NodeBit) != 0 ? 1u : 0u;
  }
  return EFI_SUCCESS;
}
