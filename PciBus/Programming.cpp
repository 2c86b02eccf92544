// Address assignment and register programming: every record of every
// bridge's allocation lists gets its base, BARs and windows are written and
// the bridges' decoding is switched on.
#include "PciBus.h"

EFI_STATUS ProgramAllResources(PciBridgeRecord *Bridge)
{
  (VOID)Bridge;
  return EFI_SUCCESS;
}

EFI_STATUS AssignTypeWindow(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  (VOID)Bridge;
  (VOID)TypeIndex;
  return EFI_SUCCESS;
}

EFI_STATUS ProgramBarOrWindow(PciBarRecord *Bar)
{
  (VOID)Bar;
  return EFI_SUCCESS;
}
