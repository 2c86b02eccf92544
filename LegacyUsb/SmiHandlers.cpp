// The SMIs the legacy USB driver serves: software SMI 0x31 with a legacy
// request, the USB SMI of each controller type, and the two 16 ms periodic
// timers (controller poll and keyboard service).
#include "LegacyUsbSmm.h"

#include <Library/BaseMemoryLib.h>
#include <Protocol/SmmUsbDispatch2.h>
#include <SupportLib.h>

namespace {

template <UINT8 Type>
EFI_STATUS EFIAPI UsbSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize)
{
  ServiceControllersOfType(Type);
  return EFI_SUCCESS;
}

EFI_SMM_HANDLER_ENTRY_POINT2 UsbSmiHandlerOfType(UINT8 Type)
{
  switch (Type) {
    case USB_HC_UHCI:
      return UsbSmiHandler<USB_HC_UHCI>;
    case USB_HC_OHCI:
      return UsbSmiHandler<USB_HC_OHCI>;
    case USB_HC_EHCI:
      return UsbSmiHandler<USB_HC_EHCI>;
    case USB_HC_XHCI:
      return UsbSmiHandler<USB_HC_XHCI>;
    default:
      return nullptr;
  }
}

// The 32-bit request pointer legacy software keeps in the extended BIOS
// data area.  The segment word is the operating system's: a pointer
// location beyond the first MiB is no EBDA and is not read.
UINT64 EbdaRequestAddress(VOID)
{
  UINT16 Segment = 0;
  UsbPhysicalRead(BDA_EBDA_SEGMENT, &Segment, sizeof(Segment));
  const UINT64 At = static_cast<UINT64>(Segment) * 16 + EBDA_USB_REQUEST_OFFSET;
  if (At + sizeof(UINT32) > LEGACY_MEMORY_LIMIT) {
    return 0;
  }
  UINT32 Address = 0;
  UsbPhysicalRead(At, &Address, sizeof(Address));
  return Address;
}

}  // namespace

UINT64 TakeRequestAddress(VOID)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return 0;
  }
  // Read once: the value used is the value cleared.
  const UINT64 Pending = reinterpret_cast<UINTN>(Data->PendingRequest);
  if (Pending != 0) {
    Data->PendingRequest = nullptr;
    return Pending;
  }
  return EbdaRequestAddress();
}

EFI_STATUS EFIAPI UsbSwSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize)
{
  const UINT64 Address = TakeRequestAddress();
  if (Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The block's address is the caller's choice.  Unless all of it lies
  // outside SMRAM it is neither read nor written: even the status byte
  // would otherwise let the caller change SMRAM.
  if (!SmmIsBufferOutsideSmram(Address, sizeof(UsbApiRequest))) {
    return EFI_ACCESS_DENIED;
  }
  // One copy in, the request served on the copy, one copy out: the caller
  // cannot change the request while it is being checked and served.
  UsbApiRequest Request;
  UsbPhysicalRead(Address, &Request, sizeof(Request));
  UsbApiDispatch(&Request);
  UsbPhysicalWrite(Address, &Request, sizeof(Request));
  return EFI_SUCCESS;
}

EFI_STATUS RegisterUsbSmi(HcRecord *Hc)
{
  if (!UsbBufferIsSafe(Hc, sizeof(HcRecord))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Hc->UsbSmiHandle != nullptr) {
    return EFI_SUCCESS;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status = LibSmst->SmmLocateProtocol(&gEfiSmmUsbDispatch2ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *UsbDispatch = static_cast<EFI_SMM_USB_DISPATCH2_PROTOCOL *>(Interface);
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler = UsbSmiHandlerOfType(Hc->Type);
  if (Handler == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_SMM_USB_REGISTER_CONTEXT Context = {UsbLegacy, Hc->DevicePath};
  EFI_HANDLE Handle = nullptr;
  Status = UsbDispatch->Register(UsbDispatch, Handler, &Context, &Handle);
  Hc->UsbSmiHandle = Handle;
  return Status;
}

EFI_STATUS ArmPollTimer(VOID)
{
  if (gUsb.PollTimerArmed != 0) {
    return EFI_SUCCESS;
  }
  gUsb.PollTimerArmed = 1;
  VOID *Interface = nullptr;
  EFI_STATUS Status = LibSmst->SmmLocateProtocol(&gEfiSmmPeriodicTimerDispatch2ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gUsb.PeriodicDispatch = static_cast<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *>(Interface);
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {USB_PERIODIC_TICK, USB_PERIODIC_TICK};
  EFI_HANDLE Handle = nullptr;
  Status = gUsb.PeriodicDispatch->Register(gUsb.PeriodicDispatch, PeriodicPollControllers, &Context, &Handle);
  gUsb.PollTimerHandle = Handle;
  return Status;
}

EFI_STATUS EFIAPI PeriodicPollControllers(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                          UINTN *CommBufferSize)
{
  const UINTN Slots = UsbControllerSlots();
  for (UINTN Index = 0; Index < Slots; Index++) {
    HcRecord *Hc = UsbControllerAt(Index);
    const UINT32 Polled = HC_FLAG_RUNNING | HC_FLAG_POLLED;
    if (Hc != nullptr && (Hc->Flags & Polled) == Polled) {
      HcProcessInterrupt(Hc);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeriodicKeyboardService(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                          UINTN *CommBufferSize)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr) {
    return EFI_SUCCESS;
  }
  // Only real device records are taken from the keyboard list.
  UsbDeviceRecord *Device = nullptr;
  for (UINTN Index = 0; Index < USB_MAX_KEYBOARDS && Device == nullptr; Index++) {
    UsbDeviceRecord *Keyboard = Data->Keyboards[Index];
    if (UsbIsDeviceRecord(Keyboard)) {
      Device = Keyboard;
    }
  }
  for (UINTN Number = 1; Number < USB_DEVICE_RECORDS && Device == nullptr; Number++) {
    UsbDeviceRecord *Record = &Data->Devices[Number];
    if ((Record->Flags & USB_DEV_PRESENT) != 0 && Record->DeviceType == USB_DEVICE_HID &&
        (Record->HidKind & USB_HID_POINTER) != 0) {
      Device = Record;
    }
  }
  if (Device == nullptr) {
    return EFI_SUCCESS;
  }
  const UINT8 HcNumber = Device->HcNumber;
  if (HcNumber == 0) {
    return EFI_SUCCESS;
  }
  HcRecord *Hc = UsbControllerAt(HcNumber - 1u);
  if (Hc != nullptr) {
    KbdRepeatTick(Hc);
  }
  return EFI_SUCCESS;
}
