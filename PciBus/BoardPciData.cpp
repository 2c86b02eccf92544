// Access to the board's PCI table: locating it, the host-bridge records,
// the records below a parent, record indexes and the root-bridge order.
// Matching devices to their records and building the routing tables come
// with the interrupt-routing code; until then BuildRoutingTables has
// nothing to build.
#include "PciBus.h"

namespace {

// Gives 0 until the table has been located, so loops bounded by it never reach RecordAt with a
// null table.
UINT32 RecordCount()
{
  if (gPciBus.BoardTable == nullptr) {
    return 0;
  }
  return gPciBus.BoardTable->RecordCount;
}

// The records lie back to back after the header. Index is not checked here and must be below
// RecordCount().
BoardPciRecord *RecordAt(UINT64 Index)
{
  return reinterpret_cast<BoardPciRecord *>(reinterpret_cast<UINT8 *>(gPciBus.BoardTable) +
                                            sizeof(BoardPciTableHeader) + Index * sizeof(BoardPciRecord));
}

// Collects, in table order, the records Accept takes into a new pool array.
template <typename Predicate>
EFI_STATUS CollectRecords(BoardPciRecord ***Records, UINTN *Count, Predicate Accept)
{
  // The first pass sizes the array and the second fills it, so Accept must answer the same both
  // times or the array would overflow. The entries point into the board table itself; the caller
  // owns only the array.
  UINT32 Total = RecordCount();
  UINTN Found = 0;
  for (UINT32 I = 0; I < Total; I++) {
    Found += Accept(RecordAt(I)) ? 1 : 0;
  }
  // No match is an error and leaves the outputs alone, so success means at least one record.
  if (Found == 0) {
    return EFI_NOT_FOUND;
  }
  BoardPciRecord **List = static_cast<BoardPciRecord **>(AllocateBsPool(Found * sizeof(BoardPciRecord *)));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN N = 0;
  for (UINT32 I = 0; I < Total; I++) {
    if (Accept(RecordAt(I))) {
      List[N++] = RecordAt(I);
    }
  }
  *Records = List;
  *Count = N;
  return EFI_SUCCESS;
}

}  // namespace

// Once the protocol is cached, later calls return at once. A failed lookup stores nothing, so it
// can be tried again.
EFI_STATUS LocateBoardPciData()
{
  if (gPciBus.BoardPciData != nullptr) {
    return EFI_SUCCESS;
  }
  BoardPciDataProtocol *Data = nullptr;
  EFI_STATUS Status =
      LibBootServices->LocateProtocol(&gBoardPciDataProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Data));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gPciBus.BoardPciData = Data;
  gPciBus.BoardTable = Data->BoardTable;
  return EFI_SUCCESS;
}

EFI_STATUS BuildRoutingTables() { return EFI_SUCCESS; }

EFI_STATUS GetHostBoardRecords(BoardPciRecord ***Records, UINTN *Count)
{
  if (Count == nullptr || Records == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CollectRecords(Records, Count,
                        [](const BoardPciRecord *R) { return (R->Flags57 & BOARD_PCI_FLAG_HOST_BRIDGE) != 0; });
}

// Without a table the record count is 0, so every ParentIndex is refused as an invalid parameter
// rather than reported as not found.
EFI_STATUS GetChildBoardRecords(BoardPciRecord ***Records, UINTN *Count, UINT64 ParentIndex)
{
  if (Count == nullptr || Records == nullptr || ParentIndex >= RecordCount()) {
    return EFI_INVALID_PARAMETER;
  }
  // Host-bridge records are left out even when their ParentIndex field happens to equal the one
  // asked for.
  return CollectRecords(Records, Count, [ParentIndex](const BoardPciRecord *R) {
    return R->ParentIndex == ParentIndex && (R->Flags57 & BOARD_PCI_FLAG_HOST_BRIDGE) == 0;
  });
}

// Compares addresses, not contents, so a copy of a record is not found.
EFI_STATUS GetBoardRecordIndex(const BoardPciRecord *Record, UINT64 *Index)
{
  if (Record == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Total = RecordCount();
  for (UINT32 I = 0; I < Total; I++) {
    if (RecordAt(I) == Record) {
      *Index = I;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Replaces the caller's array with a new one that holds only root-bridge records, and frees the
// old one. That array must therefore come from pool. If the allocation fails, the caller's array
// and count stay as they were.
EFI_STATUS SortRootBoardRecords(BoardPciRecord ***Records, UINTN *Count)
{
  if (Records == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Roots = 0;
  for (UINTN I = 0; I < *Count; I++) {
    Roots += ((*Records)[I]->Flags57 & BOARD_PCI_FLAG_ROOT_BRIDGE) != 0 ? 1 : 0;
  }
  // The extra slot keeps the request above zero bytes when there are no root bridges; the result
  // is then an empty array and success.
  BoardPciRecord **Sorted = static_cast<BoardPciRecord **>(AllocateBsPool((Roots + 1) * sizeof(BoardPciRecord *)));
  if (Sorted == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Insertion sort by bus: stable, so equal buses keep their input order.
  UINTN N = 0;
  for (UINTN I = 0; I < *Count; I++) {
    BoardPciRecord *R = (*Records)[I];
    if ((R->Flags57 & BOARD_PCI_FLAG_ROOT_BRIDGE) == 0) {
      continue;
    }
    UINTN At = N;
    // With buses 0x80, 0x00, 0x40 the second record moves ahead of the first, then the third
    // shifts only 0x80 and lands between them.
    while (At > 0 && Sorted[At - 1]->Bus > R->Bus) {
      Sorted[At] = Sorted[At - 1];
      At--;
    }
    Sorted[At] = R;
    N++;
  }
  if (*Records != nullptr) {
    LibBootServices->FreePool(*Records);
  }
  *Records = Sorted;
  *Count = N;
  return EFI_SUCCESS;
}
