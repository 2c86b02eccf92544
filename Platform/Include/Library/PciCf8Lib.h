// PciCf8Lib: PCI configuration space through the legacy mechanism (address
// register at I/O port 0xCF8, data window at 0xCFC..0xCFF).  Reaches the
// first 256 bytes of each function.  Accesses outside that space, or not
// aligned to their width, are refused: reads give all ones, writes are
// dropped, buffer transfers return 0.
#pragma once
#include <Library/RegisterForms.h>

#define PCI_CF8_ADDRESS_PORT 0xCF8
#define PCI_CF8_DATA_PORT 0xCFC

// Bus, Device, Function and Register as the library's address.
#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  (((UINTN)(Bus) << 20) | ((UINTN)(Device) << 15) | ((UINTN)(Function) << 12) | (UINTN)(Register))

extern "C" {
REGISTER_FORMS_DECLARE(PciCf8, 8)
REGISTER_FORMS_DECLARE(PciCf8, 16)
REGISTER_FORMS_DECLARE(PciCf8, 32)
// Size bytes from StartAddress, within one function.  Return Size.
UINTN EFIAPI PciCf8ReadBuffer(UINTN StartAddress, UINTN Size, VOID *Buffer);
UINTN EFIAPI PciCf8WriteBuffer(UINTN StartAddress, UINTN Size, VOID *Buffer);
}
