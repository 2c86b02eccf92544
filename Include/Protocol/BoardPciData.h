// The board layer's description of its PCI topology: one record per host
// bridge, root bridge, on-board device or bridge and slot, with their
// interrupt wiring.  The PCI bus driver reads the table and writes the
// routing tables it builds back into the protocol.
#pragma once
#include <Uefi/UefiBaseType.h>

#define BOARD_PCI_DATA_PROTOCOL_GUID \
  { 0x4FC0733F, 0x6FD2, 0x491B, { 0xA8, 0x90, 0x53, 0x74, 0x52, 0x1B, 0xF4, 0x8F } }
inline EFI_GUID gBoardPciDataProtocolGuid = BOARD_PCI_DATA_PROTOCOL_GUID;

// BoardPciRecord.Flags57
#define BOARD_PCI_FLAG_HOST_BRIDGE 0x01
#define BOARD_PCI_FLAG_ROOT_BRIDGE 0x02
// BoardPciRecord.Flags58
#define BOARD_PCI_FLAG_NOT_ROUTING_SOURCE 0x01
// BoardPciRecord.Flags59
#define BOARD_PCI_FLAG_EMBEDDED 0x01
#define BOARD_PCI_FLAG_ROM_IN_FILE 0x08

#define BOARD_PCI_NAME_SIZE 5

#pragma pack(push, 1)

struct BoardPciInterruptLink {
  UINT8 Link;
  UINT16 IrqBitmap;
};
static_assert(sizeof(BoardPciInterruptLink) == 3);

struct BoardPciRecord {
  UINT32 ParentIndex;  // index of the record this one hangs below
  UINT8 Reserved04[4];
  UINT8 Bus;       // root bridge: its bus; a matched device: the bus it was found on
  UINT8 Device;
  UINT8 Function;
  UINT8 Reserved0B[24 - 11];
  CHAR8 Name[BOARD_PCI_NAME_SIZE];  // NUL-terminated when shorter than five characters
  BoardPciInterruptLink Pirq[4];    // INTA to INTD
  UINT8 Apic[4][2];
  UINT8 Slot;
  UINT8 Reserved32[57 - 50];
  UINT8 Flags57;
  UINT8 Flags58;
  UINT8 Flags59;
  UINT8 Reserved3C;
  UINT8 Flags61;
  UINT8 Reserved3E[69 - 62];
  EFI_GUID RomFileGuid;
  EFI_GUID RomSignature;
  UINT8 Reserved65[325 - 101];
  UINT32 InitRoutineIndex;  // board init routine of the device; 0: none
  UINT8 Reserved149[345 - 329];
};
static_assert(sizeof(BoardPciRecord) == 345);
static_assert(OFFSET_OF(BoardPciRecord, Bus) == 8);
static_assert(OFFSET_OF(BoardPciRecord, Device) == 9);
static_assert(OFFSET_OF(BoardPciRecord, Function) == 10);
static_assert(OFFSET_OF(BoardPciRecord, Name) == 24);
static_assert(OFFSET_OF(BoardPciRecord, Pirq) == 29);
static_assert(OFFSET_OF(BoardPciRecord, Apic) == 41);
static_assert(OFFSET_OF(BoardPciRecord, Slot) == 49);
static_assert(OFFSET_OF(BoardPciRecord, Flags57) == 57);
static_assert(OFFSET_OF(BoardPciRecord, Flags58) == 58);
static_assert(OFFSET_OF(BoardPciRecord, Flags59) == 59);
static_assert(OFFSET_OF(BoardPciRecord, Flags61) == 61);
static_assert(OFFSET_OF(BoardPciRecord, RomFileGuid) == 69);
static_assert(OFFSET_OF(BoardPciRecord, RomSignature) == 85);
static_assert(OFFSET_OF(BoardPciRecord, InitRoutineIndex) == 325);

// The table: a header, then RecordCount records from offset 32.
struct BoardPciTableHeader {
  UINT8 Reserved00[24];
  UINT32 RecordCount;
  UINT8 Reserved1C[4];
};
static_assert(sizeof(BoardPciTableHeader) == 32);
static_assert(OFFSET_OF(BoardPciTableHeader, RecordCount) == 24);

struct BoardPciDataProtocol {
  UINT8 Reserved00[4];
  UINT8 RoutingReady;  // set once the routing tables below are built
  UINT8 Reserved05[0x10 - 0x05];
  BoardPciTableHeader *BoardTable;
  VOID *SecondTable;
  UINT8 Reserved20[0x50 - 0x20];
  VOID *PirqTable;  // written by the PCI bus driver (boot-services pool)
  UINT64 PirqTableSize;
  VOID *ApicTable;
  UINT64 ApicTableSize;
};
static_assert(sizeof(BoardPciDataProtocol) == 0x70);
static_assert(OFFSET_OF(BoardPciDataProtocol, RoutingReady) == 0x04);
static_assert(OFFSET_OF(BoardPciDataProtocol, BoardTable) == 0x10);
static_assert(OFFSET_OF(BoardPciDataProtocol, PirqTable) == 0x50);
static_assert(OFFSET_OF(BoardPciDataProtocol, PirqTableSize) == 0x58);
static_assert(OFFSET_OF(BoardPciDataProtocol, ApicTable) == 0x60);
static_assert(OFFSET_OF(BoardPciDataProtocol, ApicTableSize) == 0x68);

#pragma pack(pop)
