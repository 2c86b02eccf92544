// The board's PCI porting hooks: eight functions (no This argument) that the
// PCI bus driver calls at fixed steps of enumeration.  Each answers
// EFI_UNSUPPORTED when it has nothing to say, which every caller takes as
// consent to go on.  Record is the PCI bus driver's device record.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PCI_PORTING_HOOKS_PROTOCOL_GUID \
  { 0xEA4B0675, 0x1F36, 0x4ABE, { 0xBB, 0x3A, 0x6D, 0x60, 0x76, 0x0A, 0x02, 0xA2 } }
inline EFI_GUID gPciPortingHooksProtocolGuid = PCI_PORTING_HOOKS_PROTOCOL_GUID;

// Steps 2 (scan: claim the device), 4 (protocol install), 1 (probe: skip
// PCI Express handling).
typedef EFI_STATUS(EFIAPI *PCI_PORTING_HOOK_RECORD)(VOID *Record);
// Step 3: attribute change (Record, B, attributes, operation byte).
typedef EFI_STATUS(EFIAPI *PCI_PORTING_HOOK_ATTRIBUTES)(VOID *Record, UINT64 B, UINT64 Attributes, UINT8 Operation);
// Step 6: ASPM of a link, once per end (Record, C).
typedef EFI_STATUS(EFIAPI *PCI_PORTING_HOOK_ASPM)(VOID *Record, UINT64 C);
// Step 7: link speed, once per end (Record, C, speed byte).
typedef EFI_STATUS(EFIAPI *PCI_PORTING_HOOK_LINK_SPEED)(VOID *Record, UINT64 C, UINT8 Speed);
// Step 8: option-ROM read (Record, B, C).
typedef EFI_STATUS(EFIAPI *PCI_PORTING_HOOK_OPTION_ROM)(VOID *Record, UINT64 B, UINT64 C);
// Step 9: out-of-resources drop (Record, hook data, drop class).
typedef EFI_STATUS(EFIAPI *PCI_PORTING_HOOK_OUT_OF_RESOURCES)(VOID *Record, UINT64 HookData, UINT64 DropClass);

struct PciPortingHooks {
  PCI_PORTING_HOOK_RECORD ScanDevice;          // step 2
  PCI_PORTING_HOOK_RECORD InstallDevice;       // step 4
  PCI_PORTING_HOOK_RECORD ProbeDevice;         // step 1
  PCI_PORTING_HOOK_ATTRIBUTES SetAttributes;   // step 3
  PCI_PORTING_HOOK_ASPM ProgramAspm;           // step 6
  PCI_PORTING_HOOK_LINK_SPEED SetLinkSpeed;    // step 7
  PCI_PORTING_HOOK_OPTION_ROM ReadOptionRom;   // step 8
  PCI_PORTING_HOOK_OUT_OF_RESOURCES DropDevice;  // step 9
};
static_assert(sizeof(PciPortingHooks) == 64);
