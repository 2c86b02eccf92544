// The board's PCI init routines: a table of routines that the board's PCI
// description names per device (BoardPciRecord.InitRoutineIndex).  Each is
// called at every hook step of that device with a "$PCIINIT" block.
#pragma once
#include <Uefi/UefiBaseType.h>

#define BOARD_PCI_INIT_ROUTINES_PROTOCOL_GUID \
  { 0xEC63428D, 0x66CA, 0x4BF9, { 0x82, 0xAE, 0x84, 0x0F, 0x6D, 0x5C, 0x23, 0x05 } }
inline EFI_GUID gBoardPciInitRoutinesProtocolGuid = BOARD_PCI_INIT_ROUTINES_PROTOCOL_GUID;

#define PCI_INIT_PARAMS_SIGNATURE "$PCIINIT"

#pragma pack(push, 1)
// Built on the caller's stack for one call.
struct PciInitParams {
  UINT64 Index;        // the device's init-routine index
  CHAR8 Signature[8];  // "$PCIINIT", no terminator
  UINT32 Step;
  UINT8 Reserved14[4];
  UINT64 Arg1;  // the device record
  UINT64 Arg2;
  UINT64 Arg3;
  UINT64 Arg4;
};
#pragma pack(pop)
static_assert(sizeof(PciInitParams) == 56);
static_assert(OFFSET_OF(PciInitParams, Signature) == 8);
static_assert(OFFSET_OF(PciInitParams, Step) == 16);
static_assert(OFFSET_OF(PciInitParams, Arg1) == 24);
static_assert(OFFSET_OF(PciInitParams, Arg4) == 48);

struct BoardPciInitRoutinesProtocol;
typedef EFI_STATUS(EFIAPI *BOARD_PCI_INIT_ROUTINE)(BoardPciInitRoutinesProtocol *Interface, PciInitParams *Params,
                                                   CHAR8 *Signature);

// Routine n (1 to RoutineCount) is Routines[n]; Routines[0] is not used.
struct BoardPciInitRoutinesProtocol {
  UINT64 Revision;
  UINT64 RoutineCount;
  BOARD_PCI_INIT_ROUTINE Routines[1];  // RoutineCount + 1 entries in the producer's table
};
static_assert(OFFSET_OF(BoardPciInitRoutinesProtocol, RoutineCount) == 8);
static_assert(OFFSET_OF(BoardPciInitRoutinesProtocol, Routines) == 16);
