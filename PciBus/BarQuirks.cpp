// Devices whose BARs do not size the standard way: the table of known
// devices and the corrections applied to a sized BAR.
#include "PciBus.h"

namespace {

// Searched in order; the first match wins.
const PciBarQuirk QUIRKS[] = {
    {PCI_QUIRK_FIX_ALIGNMENT, 0x9004, 0xFFFF, 0x0000, 0, PCI_QUIRK_KEY_IO, 0, 0, 0},
    {PCI_QUIRK_FIX_ALIGNMENT, 0x9005, 0xFFFF, 0x0000, 0, PCI_QUIRK_KEY_IO, 0, 0, 0},
    {PCI_QUIRK_FIX_ALIGNMENT, 0x1007, 0xFFFF, 0x0000, 0, PCI_QUIRK_KEY_IO, 0, 0, 0},
    {PCI_QUIRK_FIX_ALIGNMENT, 0x103C, 0xFFFF, 0x0000, 0, PCI_QUIRK_KEY_IO, 0, 0, 0},
    {PCI_QUIRK_FIX_ALIGNMENT, 0x15BC, 0xFFFF, 0x0000, 0, PCI_QUIRK_KEY_IO, 0, 0, 0},
    {PCI_QUIRK_FIXED_LENGTH, 0x1077, 0x1216, 0xFFFF, 0, PCI_QUIRK_KEY_OFFSET, 0x14, 0, 0x400000},
    {PCI_QUIRK_REMOVE, 0x8086, 0x8D22, 0xFFFF, 0, PCI_QUIRK_KEY_IO, 0x20, 0, 0},
    {PCI_QUIRK_REMOVE, 0x10EC, 0x8168, 0xFFFF, 0, PCI_QUIRK_KEY_OFFSET, 0x30, 0, 0},
    {PCI_QUIRK_FORCE_32BIT, 0x10DE, 0x01D3, 0xFFFF, 0, PCI_QUIRK_KEY_OFFSET, 0x14, 0, 0},
    {PCI_QUIRK_FIXED_LENGTH, 0x10EC, 0x8168, 0xFFF0, 0, PCI_QUIRK_KEY_IO, 0x10, 0, 0x400},
};
// Adding a row or changing the struct's size stops the build until both numbers here agree with
// the table again.
static_assert(sizeof(QUIRKS) == 10 * 40);

}  // namespace

// Returns a pointer into the constant table, or null when no row fits. A null Bar skips the offset
// test, and a Key of 0 accepts a row with any key.
const PciBarQuirk *FindBarQuirk(const PciDeviceRecord *Record, const PciBarRecord *Bar, UINT32 Key)
{
  for (const PciBarQuirk &Q : QUIRKS) {
    // A row with offset 0 applies to every BAR of the device.
    if (Bar != nullptr && Q.Offset != 0 && Q.Offset != Bar->Offset) {
      continue;
    }
    // A zero mask turns the device test into 0 == 0, so the row covers the whole vendor. Mask
    // 0xFFF0 with ID 0x8168 takes 0x8160 through 0x816F.
    if (Record->VendorId != Q.VendorId || (Record->DeviceId & Q.DeviceMask) != (Q.DeviceId & Q.DeviceMask)) {
      continue;
    }
    if (Key != 0 && Key != Q.Key) {
      continue;
    }
    return &Q;
  }
  return nullptr;
}

// Edits Bar in place using at most one row. Bar->Owner must be set, because the lookup reads the
// IDs through it.
VOID ApplyBarQuirk(PciBarRecord *Bar)
{
  UINT32 Type = Bar->Type;
  UINT32 Key = 0;
  UINTN StartBit = 0;
  if (Type == PCI_BAR_IO16 || Type == PCI_BAR_IO32) {
    Key = PCI_QUIRK_KEY_IO;
    StartBit = 2;
  } else if (Type >= PCI_BAR_MEM32 && Type <= PCI_BAR_PMEM64) {
    Key = PCI_QUIRK_KEY_MEMORY;
    StartBit = 4;
  }
  // Rows keyed by the kind of space are tried first. Only if none fits are the rows keyed by BAR
  // offset searched.
  const PciBarQuirk *Q = FindBarQuirk(Bar->Owner, Bar, Key);
  if (Q == nullptr) {
    Q = FindBarQuirk(Bar->Owner, Bar, PCI_QUIRK_KEY_OFFSET);
  }
  if (Q == nullptr || (Q->Key == PCI_QUIRK_KEY_OFFSET && Q->Offset != Bar->Offset)) {
    return;
  }
  switch (Q->Action) {
    case PCI_QUIRK_FIX_ALIGNMENT: {
      // The device reports stray low bits: the size is what lies below the
      // lowest clear bit above the type bits.
      UINT64 Alignment = Bar->Alignment;
      UINTN Bit = StartBit;
      // For an I/O BAR reading 0xFEFF the scan starts at bit 2 and stops at the clear bit 8, which
      // gives an alignment of 0xFF.
      while (Bit < 64 && (Alignment & (1ULL << Bit)) != 0) {
        Bit++;
      }
      // Shifting a 64-bit value by 64 is undefined, so the case with no clear bit is handled
      // apart.
      Alignment = Bit >= 64 ? ~0ULL : (1ULL << Bit) - 1;
      if (Type != PCI_BAR_MEM64 && Type != PCI_BAR_PMEM64) {
        Alignment &= 0xFFFFFFFFULL;
      }
      Bar->Alignment = Alignment;
      break;
    }
    case PCI_QUIRK_FIXED_LENGTH:
      Bar->Length = Q->Length;
      // Alignment is a mask of low bits, so a length of 0x400 becomes 0x3FF.
      Bar->Alignment = Q->Length - 1;
      break;
    case PCI_QUIRK_REMOVE:
      Bar->Type = PCI_BAR_NONE;
      Bar->Length = 0;
      Bar->Alignment = 0;
      break;
    case PCI_QUIRK_FORCE_32BIT:
      if (Type == PCI_BAR_PMEM64) {
        Bar->Type = PCI_BAR_PMEM32;
      } else if (Type == PCI_BAR_MEM64) {
        Bar->Type = PCI_BAR_MEM32;
      }
      break;
    default:
      break;
  }
}
