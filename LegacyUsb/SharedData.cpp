// Checked access to the shared record.  UsbGlobalData, the controller list
// and the records it points at are memory the operating system can write:
// every pointer taken from them is checked against SMRAM before use and
// every count is bounded, so a corrupted record can at worst make the
// legacy stack do nothing.
#include "LegacyUsbSmm.h"

#include <Hw/HwInterface.h>
#include <Library/BaseMemoryLib.h>

BOOLEAN UsbBufferIsSafe(const VOID *Address, UINTN Length)
{
  if (Address == nullptr || Length == 0) {
    return FALSE;
  }
  return SmmIsBufferOutsideSmram(reinterpret_cast<UINTN>(Address), Length);
}

// The table comes from gUsb, not from the shared record, and its index is the type's high nibble
// less one: high nibble 3 gives entry 2. The switch admits only the four known codes, since a zero
// high nibble would index entry -1.
const HcDriverOps *HcOpsOfType(UINT8 Type)
{
  switch (Type) {
    case USB_HC_UHCI:
    case USB_HC_OHCI:
    case USB_HC_EHCI:
    case USB_HC_XHCI:
      return &gUsb.HcOps[(Type >> 4) - 1];
    default:
      return nullptr;
  }
}

HcRecord *UsbCheckedController(HcRecord *Hc)
{
  // The range check must come first, because HcOpsOfType needs Hc->Type read from the record.
  if (!UsbBufferIsSafe(Hc, sizeof(HcRecord)) || HcOpsOfType(Hc->Type) == nullptr) {
    return nullptr;
  }
  return Hc;
}

UINTN UsbControllerSlots(VOID)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return 0;
  }
  // Copied to a local so that the value compared is the value returned.
  UINTN Count = Data->ControllerCount;
  return Count > USB_MAX_CONTROLLERS ? USB_MAX_CONTROLLERS : Count;
}

HcRecord *UsbControllerAt(UINTN Index)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr || Index >= UsbControllerSlots()) {
    return nullptr;
  }
  HcRecord **List = Data->Controllers;
  // Covers the list from its start through the wanted entry, so Index 2 checks three pointers.
  if (!UsbBufferIsSafe(List, (Index + 1) * sizeof(HcRecord *))) {
    return nullptr;
  }
  return UsbCheckedController(List[Index]);
}

// Compares addresses only and never dereferences Device, so any pointer value may be passed in.
BOOLEAN UsbIsDeviceRecord(const UsbDeviceRecord *Device)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr || Device == nullptr) {
    return FALSE;
  }
  // Record 0 does not count as a device, so the range starts at record 1.
  const UINTN First = reinterpret_cast<UINTN>(&Data->Devices[1]);
  const UINTN End = reinterpret_cast<UINTN>(&Data->Devices[USB_DEVICE_RECORDS]);
  const UINTN At = reinterpret_cast<UINTN>(Device);
  // The remainder test refuses pointers into the middle of a record; At >= First is tested before
  // it so the subtraction cannot wrap.
  return At >= First && At < End && (At - First) % sizeof(UsbDeviceRecord) == 0;
}

UINT32 UsbTransferTimeoutMs(VOID)
{
  UsbGlobalData *Data = gUsb.UsbData;
  UINT16 Timeout = Data != nullptr ? Data->TransferTimeout : 0;
  // A stored timeout of zero, or no shared record, yields the fixed limit, so callers never get
  // zero as a wait time unless that limit is zero.
  return Timeout == 0 ? USB_UNBOUNDED_TRANSFER_LIMIT_MS : Timeout;
}

// Does no SMRAM check itself; UsbSwSmiHandler makes one before passing a caller's address.
VOID UsbPhysicalRead(UINT64 Address, VOID *Buffer, UINTN Length)
{
  auto *Out = static_cast<UINT8 *>(Buffer);
  if (Address < LEGACY_MEMORY_LIMIT) {
    UINTN Low = Length;
    // Splits a range that crosses the limit: 16 bytes starting 4 below it take 4 through
    // HwLegacyMemRead and 12 through CopyMem.
    if (Low > LEGACY_MEMORY_LIMIT - Address) {
      Low = static_cast<UINTN>(LEGACY_MEMORY_LIMIT - Address);
    }
    HwLegacyMemRead(static_cast<UINT32>(Address), Out, static_cast<UINT32>(Low));
    Address += Low;
    Out += Low;
    Length -= Low;
  }
  if (Length != 0) {
    CopyMem(Out, reinterpret_cast<const VOID *>(static_cast<UINTN>(Address)), Length);
  }
}

VOID UsbPhysicalWrite(UINT64 Address, const VOID *Buffer, UINTN Length)
{
  auto *In = static_cast<const UINT8 *>(Buffer);
  if (Address < LEGACY_MEMORY_LIMIT) {
    UINTN Low = Length;
    // Comparing with the room left below the limit avoids forming Address + Length, which could
    // wrap.
    if (Low > LEGACY_MEMORY_LIMIT - Address) {
      Low = static_cast<UINTN>(LEGACY_MEMORY_LIMIT - Address);
    }
    HwLegacyMemWrite(static_cast<UINT32>(Address), In, static_cast<UINT32>(Low));
    Address += Low;
    In += Low;
    Length -= Low;
  }
  if (Length != 0) {
    CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Address)), In, Length);
  }
}
