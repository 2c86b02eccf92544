// SMM protocols through which keyboard bytes and mouse packets reach an
// 8042 emulation outside the legacy USB driver.
#pragma once
#include <Uefi/Uefi.h>

#define KBC_KEYBOARD_SINK_PROTOCOL_GUID \
  { 0x62CEEF5A, 0x1D7C, 0x4943, { 0x9B, 0x3A, 0x95, 0xE2, 0x49, 0x4C, 0x89, 0x90 } }
inline EFI_GUID gKbcKeyboardSinkProtocolGuid = KBC_KEYBOARD_SINK_PROTOCOL_GUID;

#define KBC_MOUSE_SINK_PROTOCOL_GUID \
  { 0x7578B307, 0xB25B, 0x44F9, { 0x89, 0x2E, 0x20, 0x9B, 0x0E, 0x39, 0x93, 0xC6 } }
inline EFI_GUID gKbcMouseSinkProtocolGuid = KBC_MOUSE_SINK_PROTOCOL_GUID;

struct KbcKeyboardSinkProtocol;
typedef EFI_STATUS(EFIAPI *KBC_SINK_SEND_BYTES)(KbcKeyboardSinkProtocol *This, const UINT8 *Bytes, UINTN Count);
// *Translates = 1 when the 8042 translates scan codes to set 1.
typedef EFI_STATUS(EFIAPI *KBC_SINK_QUERY)(KbcKeyboardSinkProtocol *This, UINT32 *Translates);
typedef EFI_STATUS(EFIAPI *KBC_SINK_OTHER)(KbcKeyboardSinkProtocol *This);

struct KbcKeyboardSinkProtocol {
  KBC_SINK_SEND_BYTES SendBytes;  // +0x00
  KBC_SINK_QUERY Query;           // +0x08
  KBC_SINK_OTHER Other;           // +0x10, not called by the legacy USB driver
};
static_assert(OFFSET_OF(KbcKeyboardSinkProtocol, Query) == 0x08);

struct KbcMouseSinkProtocol;
// Packet: the three bytes of a standard PS/2 mouse packet.
typedef EFI_STATUS(EFIAPI *KBC_SINK_SEND_PACKET)(KbcMouseSinkProtocol *This, const UINT8 *Packet);

struct KbcMouseSinkProtocol {
  KBC_SINK_SEND_PACKET SendPacket;  // +0x00
};
