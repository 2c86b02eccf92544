// USB SMI dispatch: handlers per host controller (by device path).
#pragma once
#include <Pi/PiSmmCis.h>
#include <Protocol/DevicePath.h>

// Declares the table used to attach an SMM handler to a USB SMI source and detach it again. The
// register context selects the source, and the handle that Register gives back is the one
// UnRegister needs.
#define EFI_SMM_USB_DISPATCH2_PROTOCOL_GUID \
  { 0xEE9B8D90, 0xC5A6, 0x40A2, { 0xBD, 0xE2, 0x52, 0x55, 0x8D, 0x33, 0xCC, 0xA1 } }
inline EFI_GUID gEfiSmmUsbDispatch2ProtocolGuid = EFI_SMM_USB_DISPATCH2_PROTOCOL_GUID;

typedef enum { UsbLegacy, UsbWake } EFI_USB_SMI_TYPE;

typedef struct {
  EFI_USB_SMI_TYPE Type;
  EFI_DEVICE_PATH_PROTOCOL *Device;
} EFI_SMM_USB_REGISTER_CONTEXT;

struct EFI_SMM_USB_DISPATCH2_PROTOCOL;
// RegisterContext is const, so nothing is written back through it, unlike the software SMI
// registration, which can return a chosen value.
typedef EFI_STATUS(EFIAPI *EFI_SMM_USB_REGISTER2)(const EFI_SMM_USB_DISPATCH2_PROTOCOL *This,
                                                  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                  const EFI_SMM_USB_REGISTER_CONTEXT *RegisterContext,
                                                  EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_USB_UNREGISTER2)(const EFI_SMM_USB_DISPATCH2_PROTOCOL *This,
                                                    EFI_HANDLE DispatchHandle);

struct EFI_SMM_USB_DISPATCH2_PROTOCOL {
  EFI_SMM_USB_REGISTER2 Register;
  EFI_SMM_USB_UNREGISTER2 UnRegister;
};
