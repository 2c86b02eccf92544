// Configuration-space registers and bits the PCI bus driver programs
// (type 0, type 1 and type 2 headers, and the capability IDs it looks for).
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PciReg {
constexpr UINT8 VENDOR_ID = 0x00;
constexpr UINT8 COMMAND = 0x04;
constexpr UINT8 STATUS = 0x06;
constexpr UINT8 REVISION_ID = 0x08;
constexpr UINT8 PROG_IF = 0x09;
constexpr UINT8 CACHE_LINE_SIZE = 0x0C;
constexpr UINT8 LATENCY_TIMER = 0x0D;
constexpr UINT8 HEADER_TYPE = 0x0E;
constexpr UINT8 BAR0 = 0x10;
constexpr UINT8 CARDBUS_CAP_PTR = 0x14;
constexpr UINT8 PRIMARY_BUS = 0x18;
constexpr UINT8 SECONDARY_BUS = 0x19;
constexpr UINT8 SUBORDINATE_BUS = 0x1A;
constexpr UINT8 SECONDARY_LATENCY_TIMER = 0x1B;
constexpr UINT8 IO_BASE = 0x1C;
constexpr UINT8 IO_LIMIT = 0x1D;
constexpr UINT8 MEMORY_BASE = 0x20;
constexpr UINT8 PMEM_BASE = 0x24;
constexpr UINT8 PMEM_LIMIT = 0x26;
constexpr UINT8 PMEM_BASE_UPPER = 0x28;
constexpr UINT8 PMEM_LIMIT_UPPER = 0x2C;
constexpr UINT8 EXPANSION_ROM = 0x30;  // type 0
constexpr UINT8 IO_BASE_UPPER = 0x30;  // type 1
constexpr UINT8 IO_LIMIT_UPPER = 0x32;
constexpr UINT8 CAP_PTR = 0x34;
constexpr UINT8 BRIDGE_EXPANSION_ROM = 0x38;
constexpr UINT8 INTERRUPT_LINE = 0x3C;
constexpr UINT8 INTERRUPT_PIN = 0x3D;
constexpr UINT8 BRIDGE_CONTROL = 0x3E;

constexpr UINT16 COMMAND_IO = 0x0001;
constexpr UINT16 COMMAND_MEMORY = 0x0002;
constexpr UINT16 COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 COMMAND_PROBE = 0x0037;  // I/O, memory, bus master, MWI, VGA snoop
constexpr UINT16 STATUS_CAPABILITIES = 0x0010;
constexpr UINT16 BRIDGE_CONTROL_PROBE = 0x001C;  // ISA, VGA, VGA 16-bit decode
constexpr UINT16 CARDBUS_PREFETCH_MASK = 0x0300;

constexpr UINT8 HEADER_MULTI_FUNCTION = 0x80;
constexpr UINT8 HEADER_LAYOUT_MASK = 0x7F;
constexpr UINT8 HEADER_LAYOUT_DEVICE = 0;
constexpr UINT8 HEADER_LAYOUT_BRIDGE = 1;
constexpr UINT8 HEADER_LAYOUT_CARDBUS = 2;

constexpr UINT32 BAR_IO = 0x01;
constexpr UINT32 BAR_MEMORY_TYPE_MASK = 0x0F;
constexpr UINT32 ROM_ENABLE = 0x01;

constexpr UINT8 CAP_ID_PM = 0x01;
constexpr UINT8 CAP_ID_PCIX = 0x07;
constexpr UINT8 CAP_ID_PCIE = 0x10;
constexpr UINT8 PM_CSR_OFFSET = 4;
constexpr UINT16 PM_CSR_PME_STATUS_D0 = 0x8000;

// Capability lists live in the device-specific part of the space, on dword
// boundaries; no list is longer than the 48 dwords that part holds.
constexpr UINT8 CAP_POINTER_MASK = 0xFC;
constexpr UINT8 CAP_FIRST_VALID = 0x40;
constexpr UINTN CAP_MAX_HOPS = 48;
// Extended capabilities: from 100h to the end of the 4 KiB space.
constexpr UINT16 EXT_CAP_FIRST = 0x100;
constexpr UINT16 EXT_CAP_POINTER_MASK = 0xFFC;
constexpr UINTN EXT_CAP_MAX_HOPS = (0x1000 - 0x100) / 4;
}  // namespace PciReg
