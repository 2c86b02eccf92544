// The legacy request dispatcher behind software SMI 0x31 and the DXE USB
// driver's direct entry points.  Functions whose handlers are not built yet
// answer as absent ones do.
#include "LegacyUsbSmm.h"

VOID EFIAPI UsbApiDispatch(UsbApiRequest *Request)
{
  if (Request == nullptr) {
    return;
  }
  switch (Request->Function) {
    case 0x20:  // no operation
      Request->Status = USB_API_SUCCESS;
      break;
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x28:
    case 0x29:
    case 0x2A:
      Request->Status = USB_API_NOT_PROVIDED;
      break;
    default:
      Request->Status = USB_API_UNSUPPORTED;
      break;
  }
}

// The legacy stack control request (start or stop every controller); not
// built yet.
UINT8 EFIAPI ApiLegacyControl(UsbApiRequest *Request)
{
  if (Request == nullptr) {
    return USB_API_FAILURE;
  }
  Request->Status = USB_API_FAILURE;
  return Request->Status;
}

// Legacy keyboard-controller access on or off; not built yet.
VOID EFIAPI UsbKbcAccessControl(UINT8 Off) {}
