// The PI PCI platform protocol: the platform's chance to act before and
// after each host-bridge phase and each controller's preprocessing.
#pragma once
#include <Protocol/PciHostBridgeResourceAllocation.h>

#define EFI_PCI_PLATFORM_PROTOCOL_GUID \
  { 0x07D75280, 0x27D4, 0x4D69, { 0x90, 0xD0, 0x56, 0x43, 0xE2, 0x38, 0xB3, 0x41 } }
inline EFI_GUID gEfiPciPlatformProtocolGuid = EFI_PCI_PLATFORM_PROTOCOL_GUID;

// Entry marks the call made before the bus driver's own work for a phase, exit the one made after
// it.
typedef enum { ChipsetEntry, ChipsetExit, MaximumChipsetPhase } EFI_PCI_CHIPSET_EXECUTION_PHASE;
typedef EFI_PCI_CHIPSET_EXECUTION_PHASE EFI_PCI_EXECUTION_PHASE;

// Bit mask of legacy I/O ranges to keep free. Cards that decode only 10 address bits answer again
// every 0x400 ports, so a register at 0x3C0 also appears at 0x7C0. The ALIAS bits reserve those
// repeats as well; the NO_ALIAS bits reserve just the base range.
typedef UINT32 EFI_PCI_PLATFORM_POLICY;
#define EFI_RESERVE_NONE_IO_ALIAS 0x0000
#define EFI_RESERVE_ISA_IO_ALIAS 0x0001
#define EFI_RESERVE_ISA_IO_NO_ALIAS 0x0002
#define EFI_RESERVE_VGA_IO_ALIAS 0x0004
#define EFI_RESERVE_VGA_IO_NO_ALIAS 0x0008

struct EFI_PCI_PLATFORM_PROTOCOL;

// Called twice for one Phase, so an implementation must check ExecPhase or its work is done twice.
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_PHASE_NOTIFY)(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                                         EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase,
                                                         EFI_PCI_EXECUTION_PHASE ExecPhase);
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_PREPROCESS_CONTROLLER)(
    EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge, EFI_HANDLE RootBridge,
    EFI_PCI_CONFIGURATION_ADDRESS PciAddress, EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase,
    EFI_PCI_EXECUTION_PHASE ExecPhase);
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_GET_PLATFORM_POLICY)(const EFI_PCI_PLATFORM_PROTOCOL *This,
                                                                EFI_PCI_PLATFORM_POLICY *PciPolicy);
// Lets the platform supply an option ROM for a device, such as an onboard one without a ROM of its
// own. An error means that it has none for PciHandle.
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_GET_PCI_ROM)(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                        VOID **RomImage, UINTN *RomSize);

struct EFI_PCI_PLATFORM_PROTOCOL {
  EFI_PCI_PLATFORM_PHASE_NOTIFY PlatformNotify;
  EFI_PCI_PLATFORM_PREPROCESS_CONTROLLER PlatformPrepController;
  EFI_PCI_PLATFORM_GET_PLATFORM_POLICY GetPlatformPolicy;
  EFI_PCI_PLATFORM_GET_PCI_ROM GetPciRom;
};
static_assert(sizeof(EFI_PCI_PLATFORM_PROTOCOL) == 32);
