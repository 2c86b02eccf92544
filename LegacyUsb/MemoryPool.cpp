// The pool of 32-byte units the DXE USB driver placed in UsbGlobalData.
// One bitmap bit per unit, set = free; the bitmap is divided into blocks,
// and requests of up to 4 KB never span two blocks.  Allocations are taken
// in even unit counts.
//
// The pool's description is the operating system's to change: it is read
// once per call, the unit count is bounded to the pool's 1,024 units and to
// the bitmap, and both the bitmap and the units lie outside SMRAM or the
// pool is not used at all.
#include "LegacyUsbSmm.h"

#include <Library/BaseMemoryLib.h>

namespace {

constexpr UINT32 UnitBytes = 32;
constexpr UINT32 MaxUnits = 1024;
// Requests of at most this many units stay inside one block.
constexpr UINT32 BlockLocalUnits = 128;
// Freed pointers may lie this far past the pool's base before they are refused.
constexpr UINTN FreeWindow = 0x8020;

struct PoolView {
  UINT8 *Base;
  UINT32 *Bitmap;
  UINT32 Units;          // units the pool has (bounded)
  UINT32 Blocks;
  UINT32 WordsPerBlock;
};

BOOLEAN TakePoolView(PoolView *View)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return FALSE;
  }
  View->Base = Data->PoolBase;
  View->Bitmap = Data->PoolBitmap;
  const UINT32 BitmapBytes = Data->PoolBitmapBytes;
  const UINT32 Blocks = Data->PoolBlockCount;
  UINT32 Words = BitmapBytes / 4;
  if (Words > MaxUnits / 32) {
    Words = MaxUnits / 32;
  }
  if (Words == 0 || Blocks == 0 || Blocks > Words) {
    return FALSE;
  }
  View->Blocks = Blocks;
  View->WordsPerBlock = (BitmapBytes / 4) / Blocks;
  if (View->WordsPerBlock == 0) {
    return FALSE;
  }
  // Blocks past the bounded bitmap are not walked.
  while (View->Blocks > 0 && View->Blocks * View->WordsPerBlock > Words) {
    View->Blocks--;
  }
  if (View->Blocks == 0) {
    return FALSE;
  }
  View->Units = Words * 32;
  return UsbBufferIsSafe(View->Bitmap, Words * sizeof(UINT32)) &&
         UsbBufferIsSafe(View->Base, static_cast<UINTN>(View->Units) * UnitBytes);
}

inline BOOLEAN UnitFree(const PoolView &View, UINT32 Unit)
{
  return (View.Bitmap[Unit >> 5] & (1u << (Unit & 31))) != 0;
}

}  // namespace

VOID *UsbMemAlloc(UINT16 Units)
{
  UINT32 Wanted = Units;
  if (Wanted & 1) {
    Wanted++;
  }
  PoolView View;
  if (Wanted == 0 || !TakePoolView(&View)) {
    return nullptr;
  }
  UINT32 Run = 0;
  for (UINT32 Block = 0; Block < View.Blocks; Block++) {
    if (Wanted <= BlockLocalUnits) {
      Run = 0;
    }
    const UINT32 FirstUnit = Block * View.WordsPerBlock * 32;
    const UINT32 EndUnit = FirstUnit + View.WordsPerBlock * 32;
    for (UINT32 Unit = FirstUnit; Unit < EndUnit; Unit++) {
      if (!UnitFree(View, Unit)) {
        Run = 0;
        continue;
      }
      if (++Run < Wanted) {
        continue;
      }
      const UINT32 First = Unit + 1 - Wanted;
      for (UINT32 Taken = Unit + 1; Taken-- > First;) {
        View.Bitmap[Taken >> 5] &= ~(1u << (Taken & 31));
      }
      return View.Base + static_cast<UINTN>(First) * UnitBytes;
    }
  }
  return nullptr;
}

UINT8 UsbMemFree(VOID *Pointer, UINT16 Units)
{
  UINT32 Count = Units;
  if (Count & 1) {
    Count++;
  }
  PoolView View;
  if (Pointer == nullptr || !TakePoolView(&View)) {
    return USB_OP_FAILURE;
  }
  const UINTN At = reinterpret_cast<UINTN>(Pointer);
  const UINTN Base = reinterpret_cast<UINTN>(View.Base);
  if (At < Base || At > Base + FreeWindow) {
    return USB_OP_FAILURE;
  }
  const UINT32 Unit = static_cast<UINT32>(((At - Base) & 0xFFFF) >> 5);
  if (Unit >= MaxUnits) {
    return USB_OP_FAILURE;
  }
  // A run that would pass the end of the pool is refused whole: setting its
  // bits and clearing its bytes would write past the bitmap and the pool.
  if (Unit + Count > View.Units) {
    return USB_OP_FAILURE;
  }
  for (UINT32 Index = Unit; Index < Unit + Count; Index++) {
    View.Bitmap[Index >> 5] |= 1u << (Index & 31);
  }
  // Cleared from the unit's start, so a pointer into the middle of a unit
  // cannot clear bytes past the run.
  ZeroMem(View.Base + static_cast<UINTN>(Unit) * UnitBytes, static_cast<UINTN>(Count) * UnitBytes);
  return USB_OP_SUCCESS;
}
