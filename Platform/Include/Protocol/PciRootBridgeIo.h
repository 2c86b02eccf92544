// The PCI root-bridge I/O protocol: configuration, memory and I/O cycles
// below one root bridge, DMA mapping and the root bridge's resources.
#pragma once
#include <Uefi/UefiSpec.h>

#define EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID \
  { 0x2F707EBB, 0x4A1A, 0x11D4, { 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } }
inline EFI_GUID gEfiPciRootBridgeIoProtocolGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;

// The order is part of the interface: four sizes in each of three groups, so Width & 3 is the log2
// of the access size. EfiPciWidthFifoUint32 is 6, 6 & 3 is 2, hence 4 bytes. Plain widths advance
// both address and buffer, Fifo widths keep the address fixed, and Fill widths keep the buffer
// fixed and repeat one value.
typedef enum {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;

// The direction is seen from the device: BusMasterRead means that the device reads system memory.
// CommonBuffer is for memory which processor and device both access while it is mapped. The 64
// forms are for devices that can address memory above 4 GB.
typedef enum {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION;

// Attributes of a root bridge (the PCI I/O protocol shares the low bits).
#define EFI_PCI_ATTRIBUTE_ISA_MOTHERBOARD_IO 0x0001
#define EFI_PCI_ATTRIBUTE_ISA_IO 0x0002
#define EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO 0x0004
#define EFI_PCI_ATTRIBUTE_VGA_MEMORY 0x0008
#define EFI_PCI_ATTRIBUTE_VGA_IO 0x0010
#define EFI_PCI_ATTRIBUTE_IDE_PRIMARY_IO 0x0020
#define EFI_PCI_ATTRIBUTE_IDE_SECONDARY_IO 0x0040
#define EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE 0x0080
#define EFI_PCI_ATTRIBUTE_MEMORY_CACHED 0x0800
#define EFI_PCI_ATTRIBUTE_MEMORY_DISABLE 0x1000
#define EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE 0x8000
// The _16 forms ask for decoding of all 16 I/O address bits. The plain ISA and VGA forms also
// cover the aliases that come from decoding only 10.
#define EFI_PCI_ATTRIBUTE_ISA_IO_16 0x10000
#define EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO_16 0x20000
#define EFI_PCI_ATTRIBUTE_VGA_IO_16 0x40000

// Configuration address: register in bits 7:0, function 15:8, device 23:16,
// bus 31:24; a non-zero extended register in bits 63:32 is used instead of
// bits 7:0.
#define EFI_PCI_ADDRESS(Bus, Dev, Func, Reg) \
  ((UINT64)((((UINTN)(Bus)) << 24) | (((UINTN)(Dev)) << 16) | (((UINTN)(Func)) << 8) | ((UINTN)(Reg))))

#pragma pack(1)
// Byte view of the address that EFI_PCI_ADDRESS builds, lowest byte first. Bus 0, device 0x1F,
// function 3, register 0x10 give 0x001F0310. Registers from 0x100 up must go in ExtendedRegister,
// since in the macro they would spill into the function bits.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS {
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  UINT32 ExtendedRegister;
};
#pragma pack()
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS) == 8);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

// Reads until (value & Mask) == Value or until Delay, in units of 100 ns, runs out with
// EFI_TIMEOUT. 1 ms is therefore 10000. *Result holds the last value read. With a Delay of 0 there
// is one read and no timeout error.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                       EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                       UINT64 Address, UINT64 Mask, UINT64 Value,
                                                                       UINT64 Delay, UINT64 *Result);
// Count is in units of Width, not bytes: 4 with EfiPciWidthUint32 moves 16 bytes. Address must be
// aligned to the access size.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                  UINT64 Address, UINTN Count, VOID *Buffer);
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};
// Copies within the root bridge's memory space, and the ranges may overlap. Only the four plain
// widths are valid.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                    UINT64 DestAddress, UINT64 SrcAddress,
                                                                    UINTN Count);
// *NumberOfBytes is the wanted length on entry and the mapped length on return, which can be
// smaller; the caller then transfers the rest with further mappings. Give the device
// *DeviceAddress, not HostAddress, as the two may differ. Keep *Mapping for Unmap.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                               EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                                                               VOID *HostAddress, UINTN *NumberOfBytes,
                                                               EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
// Completes the transfer. After a bus-master write, the processor should read the data only once
// this has succeeded, because the data may have gone to an intermediate buffer first.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                 VOID *Mapping);
// Gives memory suited to a CommonBuffer mapping, which ordinary pool or page memory may not be.
// Pages counts 4 KB pages, and FreeBuffer needs the same count and address.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                           EFI_ALLOCATE_TYPE Type,
                                                                           EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                                           VOID **HostAddress, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                       UINTN Pages, VOID *HostAddress);
// Pushes posted writes from the PCI side out to system memory. It does not flush the processor's
// writes to a device.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
// Either pointer may be NULL, but not both. Supports tells which bits SetAttributes can accept.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                          UINT64 *Supports, UINT64 *Attributes);
// ResourceBase and ResourceLength apply to the attributes that act on a memory range (write
// combining, cached, disable). On return they hold the range actually changed, which may be larger
// than the one asked for.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                          UINT64 Attributes, UINT64 *ResourceBase,
                                                                          UINT64 *ResourceLength);
// *Resources: ACPI address-space descriptors ending with an end tag; owned
// by the root bridge.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                         VOID **Resources);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;  // the host bridge
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP Map;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES GetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES SetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION Configuration;
  // PCI segment of this root bridge. EFI_PCI_ADDRESS has no segment field, so equal bus numbers in
  // two segments are told apart by the protocol instance used. It lies at 0x90, and 4 bytes of
  // tail padding make the size 0x98.
  UINT32 SegmentNumber;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 0x98);
