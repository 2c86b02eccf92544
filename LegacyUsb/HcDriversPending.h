// Stand-in routines for controller operations whose driver is not built
// yet.  Each answers failure (0xFF, or no bytes moved for a transfer) and
// touches nothing, so the legacy stack stays idle on such a controller.
#pragma once
#include <Usb/LegacyUsbRecords.h>

// Signature and EFIAPI must match the HcDriverOps slot, since the tables store these routines by
// address.
UINT8 EFIAPI HcPendingStart(HcRecord *Hc);
UINT8 EFIAPI HcPendingStop(HcRecord *Hc);
UINT8 EFIAPI HcPendingEnumeratePorts(HcRecord *Hc);
UINT8 EFIAPI HcPendingDisableInterrupts(HcRecord *Hc);
// Taken by OHCI and EHCI; UHCI and xHCI have StubHc in this slot, which reports success.
UINT8 EFIAPI HcPendingEnableInterrupts(HcRecord *Hc);
UINT8 EFIAPI HcPendingProcessInterrupt(HcRecord *Hc);
UINT8 EFIAPI HcPendingGetRootPortStatus(HcRecord *Hc, UINT8 Port);
UINT8 EFIAPI HcPendingDisableRootPort(HcRecord *Hc, UINT8 Port);
// Only the UHCI table uses this; the other three hold StubPort, so there the call succeeds.
UINT8 EFIAPI HcPendingEnableRootPort(HcRecord *Hc, UINT8 Port);
// Index comes before Value, the reverse of a USB setup packet; both are UINT16, so swapped
// arguments compile silently.
UINT16 EFIAPI HcPendingControlTransfer(HcRecord *Hc, UsbDeviceRecord *Device, UINT16 Request, UINT16 Index,
                                       UINT16 Value, VOID *Buffer, UINT16 Length);
UINT32 EFIAPI HcPendingBulkTransfer(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 Direction, VOID *Buffer,
                                    UINT32 Length);
UINT16 EFIAPI HcPendingInterruptTransfer(HcRecord *Hc, UsbDeviceRecord *Device, VOID *Buffer, UINT16 Length);
UINT8 EFIAPI HcPendingStopPolling(HcRecord *Hc, UsbDeviceRecord *Device);
UINT8 EFIAPI HcPendingStartPolling(HcRecord *Hc, UsbDeviceRecord *Device);
UINT8 EFIAPI HcPendingStopRepeatTimer(HcRecord *Hc);
UINT8 EFIAPI HcPendingStartRepeatTimer(HcRecord *Hc);
UINT8 EFIAPI HcPendingConfigureEndpoints(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 *ConfigurationDescriptor);
// Fails where StubInit succeeds, though both null the context: only the status tells them apart.
UINT8 EFIAPI HcPendingInitDeviceData(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 PortStatus, VOID **Context);
UINT8 EFIAPI HcPendingReleaseDeviceData(HcRecord *Hc, UsbDeviceRecord *Device);
UINT8 EFIAPI HcPendingResetRootPort(HcRecord *Hc, UINT8 Port);
// Only xHCI fills this slot; the other tables hold null, so test the pointer before calling.
UINT8 EFIAPI HcPendingClearEndpointState(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 EndpointAddress);
UINT8 EFIAPI HcPendingGlobalSuspend(HcRecord *Hc);
