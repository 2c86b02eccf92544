// Resource aggregation: BAR types lowered to what the bridges can decode,
// per-bridge allocation lists and window sizes, and the out-of-resources
// drop step of a retry pass.
#include "PciBus.h"

VOID DegradeResourceTypes(PciBridgeRecord *Bridge, UINT8 Which, UINT8 Mode, BOOLEAN Combine)
{
  (VOID)Bridge;
  (VOID)Which;
  (VOID)Mode;
  (VOID)Combine;
}

BOOLEAN FindTypeInSubtree(PciBridgeRecord *Bridge, UINT32 Type)
{
  (VOID)Bridge;
  (VOID)Type;
  return FALSE;
}

VOID AggregateBridgeResources(PciBridgeRecord *Bridge) { (VOID)Bridge; }

VOID ClearTypeLists(PciBridgeRecord *Bridge) { (VOID)Bridge; }

EFI_STATUS BuildTypeList(PciBridgeRecord *Bridge, UINTN TypeIndex)
{
  (VOID)Bridge;
  (VOID)TypeIndex;
  return EFI_SUCCESS;
}

EFI_STATUS CollectTypeBars(DbeIndex *Index, PciBridgeRecord *Bridge, UINTN TypeIndex, BOOLEAN FromDevices)
{
  (VOID)Index;
  (VOID)Bridge;
  (VOID)TypeIndex;
  (VOID)FromDevices;
  return EFI_SUCCESS;
}

EFI_STATUS MoveToList(DbeIndex *Index, PointerVector *List, PciBarRecord *Record)
{
  (VOID)Index;
  (VOID)List;
  (VOID)Record;
  return EFI_UNSUPPORTED;
}

UINT64 NaturalMask(UINT64 Length) { return (Length - 1) & ~Length; }

EFI_STATUS ReadOutOfResVar(VOID *Dest)
{
  (VOID)Dest;
  return EFI_NOT_FOUND;
}

EFI_STATUS WriteOutOfResVar(const VOID *Src) { return Src == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED; }
