// The SMBus addresses of the DIMMs' serial presence-detect devices, as the
// setup driver publishes them.
#pragma once
#include <Uefi/UefiBaseType.h>

#define SPD_ADDRESS_PROTOCOL_GUID \
  { 0x2977064F, 0xAB96, 0x4FA9, { 0x85, 0x45, 0xF9, 0xC4, 0x02, 0x51, 0xE0, 0x7F } }
inline EFI_GUID gSpdAddressProtocolGuid = SPD_ADDRESS_PROTOCOL_GUID;

struct SpdAddressProtocol {
  UINT64 Count;            // entries of Addresses
  const UINT8 *Addresses;  // one 8-bit SMBus address an entry
};
static_assert(sizeof(SpdAddressProtocol) == 16);
static_assert(OFFSET_OF(SpdAddressProtocol, Addresses) == 8);
