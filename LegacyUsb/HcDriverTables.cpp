// The operation tables of the four controller types.  They are built here,
// in SMRAM, and SMM code calls only these; UsbGlobalData.HcOps gets a copy
// for the DXE side, which SMM never calls through.
//
// The initialisers follow the slot order 0-21.  A slot whose routine is not
// built yet holds an HcPending routine; its comment names the routine that
// takes the slot.
#include "HcDriversPending.h"
#include "LegacyUsbSmm.h"

#include <Library/BaseMemoryLib.h>

namespace {

// The common stubs for operations a controller type does not have.
UINT8 EFIAPI StubHc(HcRecord *Hc) { return USB_OP_SUCCESS; }
UINT8 EFIAPI StubPort(HcRecord *Hc, UINT8 Port) { return USB_OP_SUCCESS; }
UINT8 EFIAPI StubDevice(HcRecord *Hc, UsbDeviceRecord *Device) { return USB_OP_SUCCESS; }
UINT8 EFIAPI StubConfigure(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 *ConfigurationDescriptor)
{
  return USB_OP_SUCCESS;
}
// No controller-side device data: the context is null.
UINT8 EFIAPI StubInit(HcRecord *Hc, UsbDeviceRecord *Device, UINT8 PortStatus, VOID **Context)
{
  if (Context != nullptr) {
    *Context = nullptr;
  }
  return USB_OP_SUCCESS;
}

constexpr HcDriverOps UhciOps = {
    {},
    HcPendingStart,  // UhciStart
    HcPendingStop,  // UhciStop
    HcPendingEnumeratePorts,  // UhciEnumeratePorts
    HcPendingDisableInterrupts,  // UhciDisableInterrupts
    StubHc,
    HcPendingProcessInterrupt,  // UhciProcessInterrupt
    HcPendingGetRootPortStatus,  // UhciGetRootPortStatus
    HcPendingDisableRootPort,  // UhciDisableRootPort
    HcPendingEnableRootPort,  // UhciEnableRootPort
    HcPendingControlTransfer,  // UhciControlTransfer
    HcPendingBulkTransfer,  // UhciBulkTransfer
    HcPendingInterruptTransfer,  // UhciInterruptTransfer
    HcPendingStopPolling,  // UhciStopPolling
    HcPendingStartPolling,  // UhciStartPolling
    HcPendingStopRepeatTimer,  // UhciStopRepeatTimer
    HcPendingStartRepeatTimer,  // UhciStartRepeatTimer
    StubConfigure,
    StubInit,
    StubDevice,
    StubPort,
    nullptr,  // no endpoint state to clear
    HcPendingGlobalSuspend,  // UhciGlobalSuspend
};

constexpr HcDriverOps OhciOps = {
    {},
    HcPendingStart,  // OhciStart
    HcPendingStop,  // OhciStop
    HcPendingEnumeratePorts,  // OhciEnumeratePorts
    HcPendingDisableInterrupts,  // OhciDisableInterrupts
    HcPendingEnableInterrupts,  // OhciEnableInterrupts
    HcPendingProcessInterrupt,  // OhciProcessInterrupt
    HcPendingGetRootPortStatus,  // OhciGetRootPortStatus
    HcPendingDisableRootPort,  // OhciDisableRootPort
    StubPort,
    HcPendingControlTransfer,  // OhciControlTransfer
    HcPendingBulkTransfer,  // OhciBulkTransfer
    HcPendingInterruptTransfer,  // OhciInterruptTransfer
    HcPendingStopPolling,  // OhciStopPolling
    HcPendingStartPolling,  // OhciStartPolling
    HcPendingStopRepeatTimer,  // OhciStopRepeatTimer
    HcPendingStartRepeatTimer,  // OhciStartRepeatTimer
    StubConfigure,
    StubInit,
    StubDevice,
    HcPendingResetRootPort,  // OhciResetRootPort
    nullptr,  // no endpoint state to clear
    HcPendingGlobalSuspend,  // OhciGlobalSuspend
};

constexpr HcDriverOps EhciOps = {
    {},
    HcPendingStart,  // EhciStart
    HcPendingStop,  // EhciStop
    HcPendingEnumeratePorts,  // EhciEnumeratePorts
    HcPendingDisableInterrupts,  // EhciDisableInterrupts
    HcPendingEnableInterrupts,  // EhciEnableInterrupts
    HcPendingProcessInterrupt,  // EhciProcessInterrupt
    HcPendingGetRootPortStatus,  // EhciGetRootPortStatus
    HcPendingDisableRootPort,  // EhciDisableRootPort
    StubPort,
    HcPendingControlTransfer,  // EhciControlTransfer
    HcPendingBulkTransfer,  // EhciBulkTransfer
    HcPendingInterruptTransfer,  // EhciInterruptTransfer
    HcPendingStopPolling,  // EhciStopPolling
    HcPendingStartPolling,  // EhciStartPolling
    HcPendingStopRepeatTimer,  // EhciStopRepeatTimer
    HcPendingStartRepeatTimer,  // EhciStartRepeatTimer
    StubConfigure,
    StubInit,
    StubDevice,
    HcPendingResetRootPort,  // EhciResetRootPort
    nullptr,  // no endpoint state to clear
    HcPendingGlobalSuspend,  // EhciGlobalSuspend
};

constexpr HcDriverOps XhciOps = {
    {},
    HcPendingStart,  // XhciStart
    HcPendingStop,  // XhciStop
    HcPendingEnumeratePorts,  // XhciEnumeratePorts
    StubHc,
    StubHc,
    HcPendingProcessInterrupt,  // XhciProcessInterrupt
    HcPendingGetRootPortStatus,  // XhciGetRootPortStatus
    HcPendingDisableRootPort,  // XhciDisableRootPort
    StubPort,
    HcPendingControlTransfer,  // XhciControlTransfer
    HcPendingBulkTransfer,  // XhciBulkTransfer
    HcPendingInterruptTransfer,  // XhciInterruptTransfer
    HcPendingStopPolling,  // XhciStopPolling
    HcPendingStartPolling,  // XhciStartPolling
    StubHc,
    StubHc,
    HcPendingConfigureEndpoints,  // XhciConfigureEndpoints
    HcPendingInitDeviceData,  // XhciInitDeviceData
    HcPendingReleaseDeviceData,  // XhciReleaseDeviceData
    HcPendingResetRootPort,  // XhciResetRootPort
    HcPendingClearEndpointState,  // XhciClearEndpointState
    HcPendingGlobalSuspend,  // XhciGlobalSuspend
};
}  // namespace

VOID FillHcDriverTables(VOID)
{
  // Index (Type >> 4) - 1: UHCI, OHCI, EHCI, xHCI.
  gUsb.HcOps[0] = UhciOps;
  gUsb.HcOps[1] = OhciOps;
  gUsb.HcOps[2] = EhciOps;
  gUsb.HcOps[3] = XhciOps;
  // The DXE side's 8-byte header of each record is left as it is.
  if (gUsb.UsbData != nullptr) {
    for (UINTN Index = 0; Index < USB_HC_TYPE_COUNT; Index++) {
      CopyMem(&gUsb.UsbData->HcOps[Index].Start, &gUsb.HcOps[Index].Start,
              sizeof(HcDriverOps) - OFFSET_OF(HcDriverOps, Start));
    }
  }
}
