// The board description protocol: the board's identity and the defaults of
// the board-dependent setup questions.  Produced by the platform before the
// setup driver starts; the setup driver reads single bytes of it.  Only the
// bytes the drivers read are named; the rest of the producer's record is
// reserved.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PLATFORM_TYPE_PROTOCOL_GUID \
  { 0x171E9398, 0x269C, 0x4081, { 0x90, 0x99, 0x38, 0x44, 0xE2, 0x60, 0x46, 0x6C } }
inline EFI_GUID gPlatformTypeProtocolGuid = PLATFORM_TYPE_PROTOCOL_GUID;

#pragma pack(push, 1)
struct PlatformTypeProtocol {
  UINT8 Reserved00[0xBC];
  UINT8 PciePortConfig1Default;   // load-defaults value of PciePortConfig1
  UINT8 PciePortConfig2Default;   // load-defaults value of PciePortConfig2
  UINT8 SubtractiveDecodeDefault; // load-defaults value of SubtractiveDecodeSupport
  UINT8 PchLanSupported;          // the board wires the PCH LAN controller
  UINT8 GbeRootPortDefault;       // load-defaults value of GbeRootPort
  UINT8 GbeRegionValidDefault;    // load-defaults value of GbeRegionValid
  UINT8 ReservedC2;
  UINT8 BoardId;                  // board identifier
};
#pragma pack(pop)

static_assert(sizeof(PlatformTypeProtocol) == 0xC4);
static_assert(OFFSET_OF(PlatformTypeProtocol, PciePortConfig1Default) == 0xBC);
static_assert(OFFSET_OF(PlatformTypeProtocol, PciePortConfig2Default) == 0xBD);
static_assert(OFFSET_OF(PlatformTypeProtocol, SubtractiveDecodeDefault) == 0xBE);
static_assert(OFFSET_OF(PlatformTypeProtocol, PchLanSupported) == 0xBF);
static_assert(OFFSET_OF(PlatformTypeProtocol, GbeRootPortDefault) == 0xC0);
static_assert(OFFSET_OF(PlatformTypeProtocol, GbeRegionValidDefault) == 0xC1);
static_assert(OFFSET_OF(PlatformTypeProtocol, BoardId) == 0xC3);
