// PciExpressLib: PCI Express enhanced configuration space (ECAM), 4 KiB
// per function, memory-mapped at FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS for
// buses 0..255.  Addresses outside those 256 MiB, or not aligned to their
// width, are refused: reads give all ones, writes are dropped, buffer
// transfers return 0.
#pragma once
#include <Library/RegisterForms.h>
#include <Library/PlatformFixedPcds.h>

#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register) \
  (((UINTN)(Bus) << 20) | ((UINTN)(Device) << 15) | ((UINTN)(Function) << 12) | (UINTN)(Register))

// Size of the window: 256 buses of 32 devices of 8 functions of 4 KiB.
#define PCI_EXPRESS_LIB_SIZE 0x10000000ULL

extern "C" {
REGISTER_FORMS_DECLARE(PciExpress, 8)
REGISTER_FORMS_DECLARE(PciExpress, 16)
REGISTER_FORMS_DECLARE(PciExpress, 32)
// Size bytes from StartAddress, within one function.  Return Size.
UINTN EFIAPI PciExpressReadBuffer(UINTN StartAddress, UINTN Size, VOID *Buffer);
UINTN EFIAPI PciExpressWriteBuffer(UINTN StartAddress, UINTN Size, VOID *Buffer);
}
