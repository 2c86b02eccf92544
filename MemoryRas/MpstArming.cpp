// The gate of the memory power-state service: a node takes part when its
// socket does not lock the power states out; the service is armed when at
// least one enabled node takes part.
#include "MemoryRasSmm.h"

#include <Library/MemoryTopologyLib.h>

BOOLEAN ArmMpstService(VOID)
{
  if (gMemoryRas.CsrAccess == NULL) {
    return FALSE;
  }
  BOOLEAN Armed = FALSE;
  for (UINT8 Node = 0; Node < MEMORY_MAP_MAX_NODES; Node++) {
    if (!MemoryMapNodeEnabled(gMemoryRas.MemoryMap, Node)) {
      continue;
    }
    if ((ReadCsr(NodeToSocket(Node), 0, CSR_MPST_CAPABILITY) & MPST_CAPABILITY_LOCKED) != 0) {
      continue;
    }
    UINT32 Control = ReadCsr(Node, CSR_BOX_INSTANCE_NODE, CSR_MPST_NODE_CONTROL);
    WriteCsr(Node, CSR_BOX_INSTANCE_NODE, CSR_MPST_NODE_CONTROL, Control | MPST_NODE_CONTROL_ENABLE);
    Armed = TRUE;
  }
  return Armed;
}

// The service itself (shared area, calibration, command channel) is not
// part of this build: arming stops at the node registers.
EFI_STATUS MpstInit(VOID)
{
  return EFI_SUCCESS;
}
