// SMM protocol of the platform's 8042 port-trap emulation: switches the
// trapping of ports 60h/64h on and off and reports whether it is on.
#pragma once
#include <Uefi/Uefi.h>

#define KBC_TRAP_CONTROL_PROTOCOL_GUID \
  { 0x6EA0F71C, 0x614A, 0x437E, { 0x8F, 0x49, 0x24, 0x3A, 0xD4, 0xE8, 0x32, 0x68 } }
inline EFI_GUID gKbcTrapControlProtocolGuid = KBC_TRAP_CONTROL_PROTOCOL_GUID;

// Query result bit 0: trapping is enabled.
#define KBC_TRAP_ENABLED 0x01

struct KbcTrapControlProtocol;
typedef EFI_STATUS(EFIAPI *KBC_TRAP_ENABLE)(KbcTrapControlProtocol *This);
typedef EFI_STATUS(EFIAPI *KBC_TRAP_DISABLE)(KbcTrapControlProtocol *This);
typedef UINT8(EFIAPI *KBC_TRAP_QUERY)(KbcTrapControlProtocol *This);

struct KbcTrapControlProtocol {
  KBC_TRAP_ENABLE EnableTrapping;    // +0x00
  KBC_TRAP_DISABLE DisableTrapping;  // +0x08
  KBC_TRAP_QUERY Query;              // +0x10
};
static_assert(OFFSET_OF(KbcTrapControlProtocol, Query) == 0x10);
