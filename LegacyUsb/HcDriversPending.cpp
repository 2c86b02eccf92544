/*
 * Gives controller operation slots that have no driver behind them a callable routine, so a call
 * through the tables in HcDriverTables.cpp gets an answer instead of jumping through a null
 * pointer. The routines keep no state and call nothing, so they can run in any order and with any
 * controller record, even a null one. Operations that return a byte count answer 0, the others
 * answer USB_OP_FAILURE.
 */
#include "HcDriversPending.h"

UINT8 EFIAPI HcPendingStart(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingStop(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingEnumeratePorts(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingDisableInterrupts(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingEnableInterrupts(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingProcessInterrupt(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingGetRootPortStatus(HcRecord *Hc, UINT8 Port)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingDisableRootPort(HcRecord *Hc, UINT8 Port)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingEnableRootPort(HcRecord *Hc, UINT8 Port)
{
  return USB_OP_FAILURE;
}

UINT16 EFIAPI HcPendingControlTransfer(HcRecord *Hc, UsbDeviceRecord *Device, UINT16 Request, UINT16 Index,
                                       UINT16 Value, VOID *Buffer, UINT16 Length)
{
  // The result is a byte count, not a status: USB_OP_FAILURE (0xFF) here would read as 255 bytes
  // moved.
  return 0;
}

UINT32 EFIAPI HcPendingBulkTransfer(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 Direction, VOID *Buffer, UINT32 Length)
{
  return 0;
}

UINT16 EFIAPI HcPendingInterruptTransfer(HcRecord *Hc, UsbDeviceRecord *Device, VOID *Buffer, UINT16 Length)
{
  return 0;
}

UINT8 EFIAPI HcPendingStopPolling(HcRecord *Hc, UsbDeviceRecord *Device)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingStartPolling(HcRecord *Hc, UsbDeviceRecord *Device)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingStopRepeatTimer(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingStartRepeatTimer(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingConfigureEndpoints(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 *ConfigurationDescriptor)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingInitDeviceData(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 PortStatus, VOID **Context)
{
  // The out pointer may be null. When given, it is cleared before the failure is returned, so a
  // caller that looks at the context anyway finds null and not a stale pointer.
  if (Context != nullptr) {
    *Context = nullptr;
  }
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingReleaseDeviceData(HcRecord *Hc, UsbDeviceRecord *Device)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingResetRootPort(HcRecord *Hc, UINT8 Port)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingClearEndpointState(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 EndpointAddress)
{
  return USB_OP_FAILURE;
}

UINT8 EFIAPI HcPendingGlobalSuspend(HcRecord *Hc)
{
  return USB_OP_FAILURE;
}
