// SMM protocol of the firmware's hand-off: a routine registered here is
// called once, when the firmware hands the machine to the operating system.
#pragma once
#include <Uefi/Uefi.h>

#define HAND_OFF_NOTIFY_PROTOCOL_GUID \
  { 0xBD88EC68, 0xEBE4, 0x4F7B, { 0x93, 0x5A, 0x4F, 0x66, 0x66, 0x42, 0xE7, 0x5F } }
inline EFI_GUID gHandOffNotifyProtocolGuid = HAND_OFF_NOTIFY_PROTOCOL_GUID;

typedef VOID(EFIAPI *HAND_OFF_CALLBACK)(VOID *Context);

struct HandOffNotifyProtocol;
typedef EFI_STATUS(EFIAPI *HAND_OFF_REGISTER)(HandOffNotifyProtocol *This, HAND_OFF_CALLBACK Callback, VOID *Context);

struct HandOffNotifyProtocol {
  HAND_OFF_REGISTER Register;  // +0x00
};
