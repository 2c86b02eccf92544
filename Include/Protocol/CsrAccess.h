// The chip's register-access protocol: reads and writes the processors'
// configuration-space registers (CSRs) by socket or by memory node.
//
// A register is named by a CsrId:
//   bits 31:24  box type (the unit that holds the register)
//   bits 23:16  function block inside the box
//   bit  15     0
//   bits 14:12  access width in bytes (4, or 1 for byte registers)
//   bits 11:0   register offset
// and every access carries a box instance: the channel (0-3) for box 0Ch,
// the controller index (0 for controller-independent registers) for box
// 03h, 0FFh for box 0Bh, 0 otherwise.  Boxes 0Bh-0Dh belong to a memory
// node (socket * 2 + controller); the others to a socket.
//
// No slot takes a "this" pointer.  A read returns the register's current
// value, zero-extended for a byte register; a write stores the low Width
// bytes.  The slots may be called from several processors at once.
#pragma once
#include <Uefi/UefiBaseType.h>

#define CSR_ACCESS_PROTOCOL_GUID \
  { 0x0067835F, 0x9A50, 0x433A, { 0x8C, 0xBB, 0x85, 0x20, 0x78, 0x19, 0x78, 0x14 } }
inline EFI_GUID gCsrAccessProtocolGuid = CSR_ACCESS_PROTOCOL_GUID;

#define CSR_ID_BOX_TYPE_SHIFT 24
#define CSR_ID_FUNCTION_BLOCK_SHIFT 16
#define CSR_ID_WIDTH_SHIFT 12
#define CSR_ID_WIDTH_MASK 0x7000u
#define CSR_ID_OFFSET_MASK 0x0FFFu

// Box types whose registers belong to a memory node.
#define CSR_BOX_NODE_FIRST 0x0B
#define CSR_BOX_NODE_LAST 0x0D

// Box instance of the box-0Bh registers.
#define CSR_BOX_INSTANCE_NODE 0xFF

constexpr UINT8 CsrIdBoxType(UINT32 CsrId) { return (UINT8)(CsrId >> CSR_ID_BOX_TYPE_SHIFT); }
constexpr UINT8 CsrIdFunctionBlock(UINT32 CsrId) { return (UINT8)(CsrId >> CSR_ID_FUNCTION_BLOCK_SHIFT); }
constexpr UINT8 CsrIdWidth(UINT32 CsrId) { return (UINT8)((CsrId & CSR_ID_WIDTH_MASK) >> CSR_ID_WIDTH_SHIFT); }
constexpr UINT16 CsrIdOffset(UINT32 CsrId) { return (UINT16)(CsrId & CSR_ID_OFFSET_MASK); }
constexpr BOOLEAN CsrIdIsNodeBox(UINT32 CsrId)
{
  return CsrIdBoxType(CsrId) >= CSR_BOX_NODE_FIRST && CsrIdBoxType(CsrId) <= CSR_BOX_NODE_LAST;
}
constexpr UINT32 CsrIdMake(UINT8 BoxType, UINT8 FunctionBlock, UINT8 Width, UINT16 Offset)
{
  return ((UINT32)BoxType << CSR_ID_BOX_TYPE_SHIFT) | ((UINT32)FunctionBlock << CSR_ID_FUNCTION_BLOCK_SHIFT) |
         (((UINT32)Width << CSR_ID_WIDTH_SHIFT) & CSR_ID_WIDTH_MASK) | (Offset & CSR_ID_OFFSET_MASK);
}
static_assert(CsrIdMake(0x0C, 0x01, 1, 0x140) == 0x0C011140);
static_assert(CsrIdMake(0x08, 0x00, 4, 0x064) == 0x08004064);

// *Width is passed in as 4; returns the register's address.
typedef UINT64(EFIAPI *CSR_GET_SOCKET_CSR_ADDRESS)(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId, UINT8 *Width);
typedef UINT32(EFIAPI *CSR_READ_SOCKET_CSR)(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId);
typedef VOID(EFIAPI *CSR_WRITE_SOCKET_CSR)(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value);
// Node = socket * 2 + memory controller.
typedef UINT32(EFIAPI *CSR_READ_NODE_CSR)(UINT8 Node, UINT8 BoxInstance, UINT32 CsrId);
typedef VOID(EFIAPI *CSR_WRITE_NODE_CSR)(UINT8 Node, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value);

struct CsrAccessProtocol {
  CSR_GET_SOCKET_CSR_ADDRESS GetSocketCsrAddress;
  CSR_READ_SOCKET_CSR ReadSocketCsr;
  CSR_WRITE_SOCKET_CSR WriteSocketCsr;
  VOID *Reserved18;
  CSR_READ_NODE_CSR ReadNodeCsr;
  CSR_WRITE_NODE_CSR WriteNodeCsr;
};
static_assert(sizeof(CsrAccessProtocol) == 0x30);
static_assert(OFFSET_OF(CsrAccessProtocol, ReadSocketCsr) == 0x08);
static_assert(OFFSET_OF(CsrAccessProtocol, WriteSocketCsr) == 0x10);
static_assert(OFFSET_OF(CsrAccessProtocol, ReadNodeCsr) == 0x20);
static_assert(OFFSET_OF(CsrAccessProtocol, WriteNodeCsr) == 0x28);
