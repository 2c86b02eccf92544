// PCI and PCI Express configuration-space layout used by the device models.
//
// Offsets and bits carry the names of the PCI Local Bus, PCI-to-PCI bridge
// and PCI Express base specifications.
#pragma once

#include <cstdint>

namespace Machine::Pci {

// Common header.
constexpr uint16_t PCI_VENDOR_ID = 0x00;
constexpr uint16_t PCI_DEVICE_ID = 0x02;
constexpr uint16_t PCI_COMMAND = 0x04;
constexpr uint16_t PCI_STATUS = 0x06;
constexpr uint16_t PCI_REVISION_ID = 0x08;
constexpr uint16_t PCI_CLASS_PROG = 0x09;
// These byte registers share the dword at 0x0C, so one dword access covers cache line size,
// latency timer, header type and BIST together.
constexpr uint16_t PCI_CACHE_LINE_SIZE = 0x0C;
constexpr uint16_t PCI_LATENCY_TIMER = 0x0D;
constexpr uint16_t PCI_HEADER_TYPE = 0x0E;
constexpr uint16_t PCI_BIST = 0x0F;
// BAR n sits at 0x10 + 4 * n. The six of a type-0 header end at 0x27; the two of a type-1 header
// end at 0x17, just before its bus numbers. A 64-bit BAR takes two consecutive slots, the upper
// half in the second.
constexpr uint16_t PCI_BASE_ADDRESS_0 = 0x10;
constexpr uint16_t PCI_CAPABILITY_LIST = 0x34;
constexpr uint16_t PCI_INTERRUPT_LINE = 0x3C;
constexpr uint16_t PCI_INTERRUPT_PIN = 0x3D;

// Type 0.
constexpr uint16_t PCI_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr uint16_t PCI_SUBSYSTEM_ID = 0x2E;
constexpr uint16_t PCI_ROM_ADDRESS = 0x30;

// Type 1 (PCI-to-PCI bridge).
constexpr uint16_t PCI_PRIMARY_BUS = 0x18;
constexpr uint16_t PCI_SECONDARY_BUS = 0x19;
constexpr uint16_t PCI_SUBORDINATE_BUS = 0x1A;
constexpr uint16_t PCI_SEC_LATENCY_TIMER = 0x1B;
// The high nibble holds address bits 15:12 and the low nibble the addressing type, so I/O windows
// have 4 KiB granularity.
constexpr uint16_t PCI_IO_BASE = 0x1C;
constexpr uint16_t PCI_IO_LIMIT = 0x1D;
constexpr uint16_t PCI_SEC_STATUS = 0x1E;
// The top twelve bits hold address bits 31:20, so memory windows have 1 MiB granularity.
constexpr uint16_t PCI_MEMORY_BASE = 0x20;
constexpr uint16_t PCI_MEMORY_LIMIT = 0x22;
constexpr uint16_t PCI_PREF_MEMORY_BASE = 0x24;
constexpr uint16_t PCI_PREF_MEMORY_LIMIT = 0x26;
constexpr uint16_t PCI_PREF_BASE_UPPER32 = 0x28;
constexpr uint16_t PCI_PREF_LIMIT_UPPER32 = 0x2C;
constexpr uint16_t PCI_IO_BASE_UPPER16 = 0x30;
constexpr uint16_t PCI_IO_LIMIT_UPPER16 = 0x32;
// A type-1 header keeps its ROM BAR here because 0x30 already holds the upper I/O window bits.
constexpr uint16_t PCI_ROM_ADDRESS1 = 0x38;
constexpr uint16_t PCI_BRIDGE_CONTROL = 0x3E;

constexpr uint16_t PCI_COMMAND_IO = 0x0001;
constexpr uint16_t PCI_COMMAND_MEMORY = 0x0002;
constexpr uint16_t PCI_COMMAND_MASTER = 0x0004;
constexpr uint16_t PCI_COMMAND_PARITY = 0x0040;
constexpr uint16_t PCI_COMMAND_SERR = 0x0100;
constexpr uint16_t PCI_COMMAND_INTX_DISABLE = 0x0400;

// Software follows the pointer at PCI_CAPABILITY_LIST only when this bit is set.
constexpr uint16_t PCI_STATUS_CAP_LIST = 0x0010;
// Error bits of the status register: written with 1 to clear.
constexpr uint16_t PCI_STATUS_ERROR_BITS = 0xF900;

constexpr uint8_t PCI_HEADER_TYPE_NORMAL = 0x00;
constexpr uint8_t PCI_HEADER_TYPE_BRIDGE = 0x01;
// Combined with the layout code, so mask it off before comparing: 0x81 is a bridge in a
// multi-function device.
constexpr uint8_t PCI_HEADER_TYPE_MULTI_FUNCTION = 0x80;

// The low bits of a BAR describe its type and must be masked off to get the base: two bits for
// I/O, four for memory.
constexpr uint32_t PCI_BASE_ADDRESS_SPACE_IO = 0x1;
constexpr uint32_t PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x4;
constexpr uint32_t PCI_BASE_ADDRESS_MEM_PREFETCH = 0x8;
constexpr uint32_t PCI_ROM_ADDRESS_ENABLE = 0x1;

constexpr uint16_t PCI_BRIDGE_CTL_BUS_RESET = 0x0040;

// Capability ids.
constexpr uint8_t PCI_CAP_ID_PM = 0x01;
constexpr uint8_t PCI_CAP_ID_MSI = 0x05;
constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;
constexpr uint8_t PCI_CAP_ID_EXP = 0x10;
constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;

constexpr uint16_t PCI_EXT_CAP_ID_ERR = 0x0001;
constexpr uint16_t PCI_EXT_CAP_ID_ACS = 0x000D;
constexpr uint16_t PCI_EXT_CAP_ID_ARI = 0x000E;
constexpr uint16_t PCI_EXT_CAP_ID_SRIOV = 0x0010;
// Extended capabilities lie beyond the 256 bytes that the 8-bit register number of PciCf8Address
// can reach, so they need ECAM.
constexpr uint16_t PCI_EXT_CAP_START = 0x100;

// PCI Express capability, offsets from the capability.
constexpr uint16_t PCI_EXP_FLAGS = 0x02;
constexpr uint16_t PCI_EXP_DEVCAP = 0x04;
constexpr uint16_t PCI_EXP_DEVCTL = 0x08;
constexpr uint16_t PCI_EXP_DEVSTA = 0x0A;
constexpr uint16_t PCI_EXP_LNKCAP = 0x0C;
constexpr uint16_t PCI_EXP_LNKCTL = 0x10;
constexpr uint16_t PCI_EXP_LNKSTA = 0x12;
constexpr uint16_t PCI_EXP_SLTCAP = 0x14;
constexpr uint16_t PCI_EXP_SLTCTL = 0x18;
constexpr uint16_t PCI_EXP_SLTSTA = 0x1A;
constexpr uint16_t PCI_EXP_RTCTL = 0x1C;
constexpr uint16_t PCI_EXP_RTCAP = 0x1E;
constexpr uint16_t PCI_EXP_RTSTA = 0x20;
constexpr uint16_t PCI_EXP_DEVCAP2 = 0x24;
constexpr uint16_t PCI_EXP_DEVCTL2 = 0x28;
constexpr uint16_t PCI_EXP_DEVSTA2 = 0x2A;
constexpr uint16_t PCI_EXP_LNKCAP2 = 0x2C;
constexpr uint16_t PCI_EXP_LNKCTL2 = 0x30;
constexpr uint16_t PCI_EXP_LNKSTA2 = 0x32;
constexpr uint16_t PCI_EXP_CAP_SIZE = 0x3C;

constexpr uint16_t PCI_EXP_FLAGS_SLOT = 0x0100;
constexpr uint16_t PCI_EXP_LNKCTL_LD = 0x0010;     // Link Disable
constexpr uint16_t PCI_EXP_LNKCTL_RL = 0x0020;     // Retrain Link
constexpr uint16_t PCI_EXP_LNKSTA_LT = 0x0800;     // Link Training
constexpr uint16_t PCI_EXP_LNKSTA_SLC = 0x1000;    // Slot Clock Configuration
// Meaningful only where the link capabilities set PCI_EXP_LNKCAP_DLLLARC.
constexpr uint16_t PCI_EXP_LNKSTA_DLLLA = 0x2000;  // Data Link Layer Link Active
constexpr uint16_t PCI_EXP_LNKSTA_LBMS = 0x4000;
constexpr uint16_t PCI_EXP_LNKSTA_LABS = 0x8000;
constexpr uint32_t PCI_EXP_LNKCAP_DLLLARC = 0x00100000;
constexpr uint16_t PCI_EXP_SLTSTA_PDS = 0x0040;    // Presence Detect State
constexpr uint16_t PCI_EXP_DEVCTL2_ARI = 0x0020;   // ARI Forwarding Enable
constexpr uint32_t PCI_EXP_DEVCAP_FLR = 0x10000000;   // Function Level Reset capable
constexpr uint16_t PCI_EXP_DEVCTL_BCR_FLR = 0x8000;  // Initiate FLR (endpoints), configuration retry (bridges)

// The values are the encoding of bits 7:4 of PCI_EXP_FLAGS, so they must not be renumbered;
// RootPort appears there as 0x40.
enum class PciePortType : uint8_t {
  Endpoint = 0x0,
  LegacyEndpoint = 0x1,
  RootPort = 0x4,
  UpstreamPort = 0x5,
  DownstreamPort = 0x6,
  PcieToPciBridge = 0x7,
  RootComplexIntegratedEndpoint = 0x9,
};

// Configuration address helpers.
constexpr uint32_t PciCf8Address(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Register)
{
  // Bus 1, device 2, function 3, register 0x13 gives 0x80011310. Bit 31 enables the cycle; the two
  // low register bits are dropped, and the byte lane comes from the data port address instead.
  return 0x80000000u | (uint32_t{Bus} << 16) | (uint32_t{Device & 0x1Fu} << 11) | (uint32_t{Function & 7u} << 8) |
         (Register & 0xFCu);
}

// Each function gets 4 KiB and each bus 1 MiB: bus 1, device 2, function 3, register 0x100 gives
// 0x113100. Oversized device, function and register numbers are masked, not rejected, so they
// alias a lower one.
constexpr uint64_t PciEcamOffset(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register)
{
  return (uint64_t{Bus} << 20) | (uint64_t{Device & 0x1Fu} << 15) | (uint64_t{Function & 7u} << 12) | (Register & 0xFFFu);
}

// Device 3, function 2 gives 0x1A. Device is not masked, so check its range first: 32 would wrap
// to the slot of device 0.
constexpr uint8_t DevFn(uint8_t Device, uint8_t Function) { return static_cast<uint8_t>((Device << 3) | (Function & 7)); }

}  // namespace Machine::Pci
