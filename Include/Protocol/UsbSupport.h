// The DXE USB driver's protocol.  It carries the pointer to the shared
// legacy USB record and a reserved-memory query; the legacy USB SMM driver
// writes four of its own entry points into it at start.  Only the slots
// named here are part of the contract; the others belong to the DXE driver.
#pragma once
#include <Uefi/Uefi.h>

#define USB_SUPPORT_PROTOCOL_GUID \
  { 0x2AD8E2D2, 0x2E91, 0x4CD1, { 0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16 } }
inline EFI_GUID gUsbSupportProtocolGuid = USB_SUPPORT_PROTOCOL_GUID;

struct UsbGlobalData;
struct UsbApiRequest;

// The memory range the USB controllers use for DMA.  No This argument.
typedef EFI_STATUS(EFIAPI *USB_GET_RESERVED_MEMORY_RANGE)(UINT64 *Base, UINT64 *Limit);
// Non-zero switches legacy keyboard-controller access off, 0 on.
typedef VOID(EFIAPI *USB_KBC_ACCESS_CONTROL)(UINT8 Off);
// Runs the legacy stack control request; returns the request's status byte.
typedef UINT8(EFIAPI *USB_LEGACY_CONTROL)(UsbApiRequest *Request);
// The hand-off stop of the legacy stack.
typedef VOID(EFIAPI *USB_LEGACY_STOP)(VOID);
// The legacy request dispatcher.
typedef VOID(EFIAPI *USB_API_DISPATCH)(UsbApiRequest *Request);

#pragma pack(1)
struct UsbSupportProtocol {
  UINT64 Reserved00;
  UsbGlobalData *GlobalData;                              // +0x08
  UINT64 Reserved10[3];
  USB_GET_RESERVED_MEMORY_RANGE GetReservedMemoryRange;   // +0x28
  UINT64 Reserved30[4];
  USB_KBC_ACCESS_CONTROL KbcAccessControl;                // +0x50
  USB_LEGACY_CONTROL LegacyControl;                       // +0x58
  USB_LEGACY_STOP LegacyStop;                             // +0x60
  UINT64 Reserved68[3];
  USB_API_DISPATCH ApiDispatch;                           // +0x80
  UINT64 Reserved88[3];
};
#pragma pack()

static_assert(sizeof(UsbSupportProtocol) == 0xA0);
static_assert(OFFSET_OF(UsbSupportProtocol, GlobalData) == 0x08);
static_assert(OFFSET_OF(UsbSupportProtocol, GetReservedMemoryRange) == 0x28);
static_assert(OFFSET_OF(UsbSupportProtocol, KbcAccessControl) == 0x50);
static_assert(OFFSET_OF(UsbSupportProtocol, LegacyControl) == 0x58);
static_assert(OFFSET_OF(UsbSupportProtocol, LegacyStop) == 0x60);
static_assert(OFFSET_OF(UsbSupportProtocol, ApiDispatch) == 0x80);
