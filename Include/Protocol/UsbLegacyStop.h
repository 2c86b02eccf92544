// SMM protocol of the legacy USB driver for other SMM code: one routine,
// no This argument, that stops legacy USB (the same stop as at hand-off).
#pragma once
#include <Uefi/Uefi.h>

#define USB_LEGACY_STOP_PROTOCOL_GUID \
  { 0x3EF7500E, 0xCF55, 0x474F, { 0x8E, 0x7E, 0x00, 0x9E, 0x0E, 0xAC, 0xEC, 0xD2 } }
inline EFI_GUID gUsbLegacyStopProtocolGuid = USB_LEGACY_STOP_PROTOCOL_GUID;

typedef VOID(EFIAPI *USB_LEGACY_STOP_ROUTINE)(VOID);

struct UsbLegacyStopProtocol {
  USB_LEGACY_STOP_ROUTINE UsbLegacyStop;
};
static_assert(sizeof(UsbLegacyStopProtocol) == 8);
