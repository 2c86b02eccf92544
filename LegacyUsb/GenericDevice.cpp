// The generic device driver (device type 6): while the DXE USB driver
// serves the devices it takes every interface and hands the polled data to
// the DXE side's ring for that device.
#include "LegacyUsbSmm.h"

#include <Library/BaseMemoryLib.h>

namespace {

UINT8 EFIAPI GenericCheckInterface(UsbDeviceRecord *Device, UINT8 Class, UINT8 SubClass, UINT8 Protocol)
{
  UsbGlobalData *Data = gUsb.UsbData;
  return Data != nullptr && (Data->Flags & USB_GLOBAL_UEFI_ACTIVE) != 0 ? USB_DEVICE_GENERIC : USB_OP_FAILURE;
}

UsbDeviceRecord *EFIAPI GenericConfigure(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 *Configuration,
                                         UINT16 Offset, UINT16 TotalLength)
{
  if (!UsbIsDeviceRecord(Device)) {
    return nullptr;
  }
  Device->DeviceType = USB_DEVICE_GENERIC;
  Device->CallbackId = RegisterCompletionCallback(UefiRingWrite);
  return Device;
}

UINT8 EFIAPI GenericDisconnect(UsbDeviceRecord *Device) { return USB_OP_SUCCESS; }

}  // namespace

VOID FillGenericEntry(ClassDriverEntry *Entry)
{
  Entry->Type = USB_DEVICE_GENERIC;
  Entry->Init = nullptr;
  Entry->CheckInterface = GenericCheckInterface;
  Entry->Configure = GenericConfigure;
  Entry->Disconnect = GenericDisconnect;
}

UINT8 EFIAPI UefiRingWrite(HcRecord *Hc, UsbDeviceRecord *Device, VOID *Element, UINT8 *Data, UINT32 Length)
{
  if (!UsbIsDeviceRecord(Device) || Data == nullptr) {
    return USB_OP_FAILURE;
  }
  auto *Ring = static_cast<UefiDataRing *>(Device->UefiRing);
  if (Ring == nullptr) {
    return USB_OP_SUCCESS;
  }
  if (!UsbBufferIsSafe(Ring, sizeof(*Ring))) {
    return USB_OP_FAILURE;
  }
  // The ring's fields are read once and checked: its buffer lies outside
  // SMRAM and every write stays inside it.
  UINT8 *Buffer = Ring->Data;
  const INT32 Size = Ring->Size;
  const INT32 Item = Ring->ItemLength;
  INT32 Write = Ring->Write;
  INT32 Read = Ring->Read;
  if (Size <= 0 || Item <= 0 || Item > Size || !UsbBufferIsSafe(Buffer, static_cast<UINTN>(Size))) {
    return USB_OP_FAILURE;
  }
  if (Write < 0 || Write >= Size) {
    Write = 0;
  }
  if (Read < 0 || Read >= Size) {
    Read = 0;
  }
  // Compared without a sum that could overflow: the values come from
  // memory the operating system can write.
  if (Item > Size - Write) {
    Write = 0;
  }
  // The slot takes what the device delivered and no more: a ring item longer
  // than the transfer is padded with zeros, never filled from the bytes
  // beyond the transfer buffer.
  UINTN Copied = (static_cast<UINT32>(Item) < Length) ? static_cast<UINTN>(Item) : Length;
  CopyMem(Buffer + Write, Data, Copied);
  SetMem(Buffer + Write + Copied, static_cast<UINTN>(Item) - Copied, 0);
  Write += Item;
  if (Write == Size) {
    Write = 0;
  }
  if (Write == Read) {
    // Full: the oldest item is dropped.
    Read += Item;
    if (Read >= Size) {
      Read = 0;
    }
  }
  Ring->Write = Write;
  Ring->Read = Read;
  return USB_OP_SUCCESS;
}
