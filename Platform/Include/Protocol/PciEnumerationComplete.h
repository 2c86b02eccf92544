// Installed (with a NULL interface) by the PCI bus driver once every PCI
// device has its resources: the signal that PCI enumeration is over.
#pragma once
#include <Uefi/UefiBaseType.h>

#define EFI_PCI_ENUMERATION_COMPLETE_GUID \
  { 0x30CFE3E7, 0x3DE1, 0x4586, { 0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93 } }
inline EFI_GUID gEfiPciEnumerationCompleteProtocolGuid = EFI_PCI_ENUMERATION_COMPLETE_GUID;
