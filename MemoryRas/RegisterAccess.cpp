// Register access for the driver and for its callers: CsrId registers of
// the memory-controller boxes (0Bh-0Dh) by memory node, all others by
// socket, through the chip's register-access protocol.
//
// These slots are called from several processors at once (bank passes and
// the machine-check handler's logging): they read only what start-up set
// and keep their working state on the stack, so they need no lock.
#include "MemoryRasSmm.h"

namespace {

// The node whose register a call reaches, or MEMORY_MAP_MAX_NODES when the
// first argument names no node or socket of the machine.  Socket registers
// are reached through the node of the socket's first controller.
UINT8 RouteToNode(UINT8 SocketOrNode, UINT32 CsrId)
{
  if (CsrIdIsNodeBox(CsrId)) {
    return SocketOrNode < MEMORY_MAP_MAX_NODES ? SocketOrNode : (UINT8)MEMORY_MAP_MAX_NODES;
  }
  return SocketOrNode < MEMORY_MAP_MAX_SOCKETS ? (UINT8)(SocketOrNode * 2) : (UINT8)MEMORY_MAP_MAX_NODES;
}

}  // namespace

UINT32 EFIAPI ReadCsr(UINT8 SocketOrNode, UINT8 BoxInstance, UINT32 CsrId)
{
  const CsrAccessProtocol *Csr = gMemoryRas.CsrAccess;
  UINT8 Node = RouteToNode(SocketOrNode, CsrId);
  // A register outside the machine reads as all ones, as an absent device
  // does; the value cannot carry a status.
  if (Csr == NULL || Node >= MEMORY_MAP_MAX_NODES) {
    return 0xFFFFFFFFu;
  }
  return Csr->ReadNodeCsr(Node, BoxInstance, CsrId);
}

VOID EFIAPI WriteCsr(UINT8 SocketOrNode, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value)
{
  const CsrAccessProtocol *Csr = gMemoryRas.CsrAccess;
  UINT8 Node = RouteToNode(SocketOrNode, CsrId);
  if (Csr == NULL || Node >= MEMORY_MAP_MAX_NODES) {
    return;
  }
  Csr->WriteNodeCsr(Node, BoxInstance, CsrId, Value);
}

UINT64 EFIAPI GetCsrAddress(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId)
{
  const CsrAccessProtocol *Csr = gMemoryRas.CsrAccess;
  if (Csr == NULL || Socket >= MEMORY_MAP_MAX_SOCKETS) {
    return 0;
  }
  UINT8 Width = 4;
  return Csr->GetSocketCsrAddress(Socket, BoxInstance, CsrId, &Width);
}

UINT32 EFIAPI ReadPciConfig(UINT8 Socket, UINT32 PciAddress)
{
  return 0;
}

VOID EFIAPI WritePciConfig(UINT8 Socket, UINT32 PciAddress, UINT32 Value)
{
}
