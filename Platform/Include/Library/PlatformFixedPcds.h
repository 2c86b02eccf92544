// Settings fixed when the firmware is built (the same for every board the
// image supports).
#pragma once
#include <Uefi/Base.h>

// Base of PCI Express enhanced configuration space (ECAM).  Boards decode
// MMCFG here.
#define FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS 0x80000000ULL
// I/O base of the ACPI power-management block decoded by the LPC bridge.
#define FIXED_PCD_ACPI_PM_BASE 0x400
// Legacy serial port COM1.
#define FIXED_PCD_COM1_BASE 0x3F8
