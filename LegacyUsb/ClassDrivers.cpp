// The class-driver entries of the two class tables.  The hub, HID, mass
// storage and smart-card drivers are not built yet: their slots hold the
// pending routines below, which accept no interface and configure nothing,
// so a device is left to the generic driver (or to none) until they exist.
// The comments name the routines that will take the slots.
#include "LegacyUsbSmm.h"

namespace {

UINT8 EFIAPI ClassPendingInit(VOID) { return USB_OP_FAILURE; }
UINT8 EFIAPI ClassPendingCheckInterface(UsbDeviceRecord *Device, UINT8 Class, UINT8 SubClass, UINT8 Protocol)
{
  return USB_OP_FAILURE;
}
UsbDeviceRecord *EFIAPI ClassPendingConfigure(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 *Configuration,
                                              UINT16 Offset, UINT16 TotalLength)
{
  return nullptr;
}
UINT8 EFIAPI ClassPendingDisconnect(UsbDeviceRecord *Device) { return USB_OP_FAILURE; }

// The smart-card driver has nothing to set up at start.
UINT8 EFIAPI CcidInit(VOID) { return USB_OP_SUCCESS; }

VOID FillPending(ClassDriverEntry *Entry, UINT8 Type, UINT8 Class, CLASS_DRIVER_INIT Init)
{
  Entry->Type = Type;
  Entry->Class = Class;
  Entry->Init = Init;
  Entry->CheckInterface = ClassPendingCheckInterface;
  Entry->Configure = ClassPendingConfigure;
  Entry->Disconnect = ClassPendingDisconnect;
}

}  // namespace

// HubCheckInterface, HubConfigure, HubDisconnect; no Init.
VOID FillHubEntry(ClassDriverEntry *Entry) { FillPending(Entry, USB_DEVICE_HUB, 0x09, nullptr); }

// HidInit, HidCheckInterface, HidConfigure, HidDisconnect.
VOID FillHidEntry(ClassDriverEntry *Entry) { FillPending(Entry, USB_DEVICE_HID, 0x03, ClassPendingInit); }

// StorageInit, StorageCheck, MassConfigure, MassDisconnect; class bytes stay 0.
VOID FillStorageEntry(ClassDriverEntry *Entry) { FillPending(Entry, USB_DEVICE_MASS_STORAGE, 0, ClassPendingInit); }

// CcidCheckInterface, CcidConfigure, CcidDisconnect.  The type byte is the
// reader's own device type: the storage type byte would make two entries
// claim the same kind.
VOID FillSmartCardEntry(ClassDriverEntry *Entry) { FillPending(Entry, USB_DEVICE_SMART_CARD, 0x0B, CcidInit); }
