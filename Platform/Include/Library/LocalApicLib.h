// The current processor's local APIC, in xAPIC (MMIO) or x2APIC (MSR) mode
// as IA32_APIC_BASE says.
#pragma once
#include <Uefi/Base.h>

#define LOCAL_APIC_MODE_XAPIC 0x1
#define LOCAL_APIC_MODE_X2APIC 0x2

extern "C" {
UINTN EFIAPI GetLocalApicBaseAddress(VOID);
UINTN EFIAPI GetApicMode(VOID);
UINT32 EFIAPI GetApicId(VOID);
UINT32 EFIAPI GetInitialApicId(VOID);
// A register at its xAPIC MMIO offset (0x20, 0x300, ...); in x2APIC mode
// the matching MSR.  The ICR cannot be reached this way in x2APIC mode
// (it is a single 64-bit MSR there); use the IPI functions.
UINT32 EFIAPI ReadLocalApicReg(UINTN MmioOffset);
VOID EFIAPI WriteLocalApicReg(UINTN MmioOffset, UINT32 Value);
VOID EFIAPI SendFixedIpi(UINT32 ApicId, UINT8 Vector);
VOID EFIAPI SendFixedIpiAllExcludingSelf(UINT8 Vector);
}
