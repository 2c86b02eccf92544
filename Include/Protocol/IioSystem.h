// IIO facts of the reference code: root-port presence and link state, and
// the protocol that carries the record's address.  Only the bytes the
// drivers read are named; the rest of the producer's record is reserved.
#pragma once
#include <Uefi/UefiBaseType.h>

#define IIO_SYSTEM_PROTOCOL_GUID \
  { 0xDDC3080A, 0x2740, 0x4EC2, { 0x9A, 0xA5, 0xA0, 0xAD, 0xEF, 0xD6, 0xFF, 0x9C } }
inline EFI_GUID gIioSystemProtocolGuid = IIO_SYSTEM_PROTOCOL_GUID;

// Ports of one socket: port 0 is the DMI port, ports 1 to 10 the root ports
// 1A, 1B, 2A to 2D and 3A to 3D.  Port index p = socket * 11 + port.
#define IIO_PORTS_PER_SOCKET 11
#define IIO_MAX_SOCKETS 4
#define IIO_MAX_PORTS (IIO_PORTS_PER_SOCKET * IIO_MAX_SOCKETS)
#define IIO_PORT_INDEX(Socket, Port) ((Socket) * IIO_PORTS_PER_SOCKET + (Port))

// PCI device and function of port p (0 to 10) on the socket's IIO bus.
inline constexpr UINT8 IIO_PORT_DEVICE[IIO_PORTS_PER_SOCKET] = {0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
inline constexpr UINT8 IIO_PORT_FUNCTION[IIO_PORTS_PER_SOCKET] = {0, 0, 1, 0, 1, 2, 3, 0, 1, 2, 3};

#pragma pack(push, 1)
struct IioSystemData {
  UINT8 Reserved0000[0x087F];
  UINT8 DmaEnginePresent;               // device 4, functions 0 to 7 exist
  UINT8 Reserved0880[0x0DB2 - 0x0880];
  UINT8 PortEnabled[IIO_MAX_PORTS];
  UINT8 PortMaxWidth[IIO_MAX_PORTS];    // maximum link width
  UINT8 PortLinkWidth[IIO_MAX_PORTS];   // trained link width
  UINT8 PortLinkSpeed[IIO_MAX_PORTS];   // link generation
};

struct IioSystemProtocol {
  IioSystemData *Data;                  // the IIO facts record
};
#pragma pack(pop)

static_assert(sizeof(IioSystemData) == 0x0E62);
static_assert(OFFSET_OF(IioSystemData, DmaEnginePresent) == 0x087F);
static_assert(OFFSET_OF(IioSystemData, PortEnabled) == 0x0DB2);
static_assert(OFFSET_OF(IioSystemData, PortMaxWidth) == 0x0DDE);
static_assert(OFFSET_OF(IioSystemData, PortLinkWidth) == 0x0E0A);
static_assert(OFFSET_OF(IioSystemData, PortLinkSpeed) == 0x0E36);
static_assert(sizeof(IioSystemProtocol) == 8);
