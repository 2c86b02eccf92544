// Local APIC access through the processor's hardware interface: MMIO at the
// base IA32_APIC_BASE names, or MSRs 0x800 and up in x2APIC mode.
#include <Hw/HwInterface.h>
#include <Library/LocalApicLib.h>
#include <Register/LocalApic.h>

namespace {

// Bound on waiting for a previous IPI to leave the APIC.  Hardware clears
// the delivery-status bit within a few bus cycles; a stuck bit must not hang
// the caller.
constexpr UINT32 kIcrIdlePolls = 100000;

bool IsX2Apic() { return (HwReadMsr(MSR_IA32_APIC_BASE_ADDRESS) & MSR_IA32_APIC_BASE_EXTD) != 0; }

void WaitIcrIdle(UINTN Base)
{
  for (UINT32 Poll = 0; Poll < kIcrIdlePolls; Poll++) {
    if ((HwMmioRead(Base + XAPIC_ICR_LOW_OFFSET, 4) & LOCAL_APIC_ICR_DELIVERY_STATUS) == 0) {
      return;
    }
    HwCpuPause();
  }
}

void SendIpi(UINT32 IcrLow, UINT32 ApicId)
{
  if (IsX2Apic()) {
    HwWriteMsr(X2APIC_MSR_ICR_ADDRESS, (static_cast<UINT64>(ApicId) << 32) | IcrLow);
    return;
  }
  UINTN Base = GetLocalApicBaseAddress();
  WaitIcrIdle(Base);
  // The high half first: writing the low half sends.
  HwMmioWrite(Base + XAPIC_ICR_HIGH_OFFSET, 4, static_cast<UINT64>(ApicId & 0xFF) << XAPIC_ICR_HIGH_DESTINATION_SHIFT);
  HwMmioWrite(Base + XAPIC_ICR_LOW_OFFSET, 4, IcrLow);
  WaitIcrIdle(Base);
}

}  // namespace

extern "C" {

UINTN EFIAPI GetLocalApicBaseAddress(VOID)
{
  return static_cast<UINTN>(HwReadMsr(MSR_IA32_APIC_BASE_ADDRESS) & MSR_IA32_APIC_BASE_ADDRESS_MASK);
}

UINTN EFIAPI GetApicMode(VOID) { return IsX2Apic() ? LOCAL_APIC_MODE_X2APIC : LOCAL_APIC_MODE_XAPIC; }

UINT32 EFIAPI ReadLocalApicReg(UINTN MmioOffset)
{
  ASSERT((MmioOffset & 0xF) == 0);
  if (IsX2Apic()) {
    ASSERT(MmioOffset != XAPIC_ICR_HIGH_OFFSET && MmioOffset != XAPIC_ICR_LOW_OFFSET);
    return static_cast<UINT32>(HwReadMsr(static_cast<UINT32>(X2APIC_MSR_INDEX(MmioOffset))));
  }
  return static_cast<UINT32>(HwMmioRead(GetLocalApicBaseAddress() + MmioOffset, 4));
}

VOID EFIAPI WriteLocalApicReg(UINTN MmioOffset, UINT32 Value)
{
  ASSERT((MmioOffset & 0xF) == 0);
  if (IsX2Apic()) {
    ASSERT(MmioOffset != XAPIC_ICR_HIGH_OFFSET && MmioOffset != XAPIC_ICR_LOW_OFFSET);
    HwWriteMsr(static_cast<UINT32>(X2APIC_MSR_INDEX(MmioOffset)), Value);
    return;
  }
  HwMmioWrite(GetLocalApicBaseAddress() + MmioOffset, 4, Value);
}

UINT32 EFIAPI GetApicId(VOID)
{
  UINT32 Id = ReadLocalApicReg(XAPIC_ID_OFFSET);
  return IsX2Apic() ? Id : (Id >> 24);
}

UINT32 EFIAPI GetInitialApicId(VOID)
{
  UINT32 Eax, Ebx, Ecx, Edx;
  HwCpuid(0, 0, &Eax, nullptr, nullptr, nullptr);
  if (Eax >= 0x0B) {
    HwCpuid(0x0B, 0, nullptr, &Ebx, nullptr, &Edx);
    if (Ebx != 0) {
      return Edx;
    }
  }
  HwCpuid(1, 0, nullptr, &Ebx, &Ecx, nullptr);
  return Ebx >> 24;
}

VOID EFIAPI SendFixedIpi(UINT32 ApicId, UINT8 Vector)
{
  SendIpi((LOCAL_APIC_DELIVERY_MODE_FIXED << LOCAL_APIC_ICR_DELIVERY_MODE_SHIFT) | LOCAL_APIC_ICR_LEVEL_ASSERT |
              Vector,
          ApicId);
}

VOID EFIAPI SendFixedIpiAllExcludingSelf(UINT8 Vector)
{
  SendIpi((LOCAL_APIC_DESTINATION_SHORTHAND_ALL_EXCLUDING_SELF << LOCAL_APIC_ICR_SHORTHAND_SHIFT) |
              (LOCAL_APIC_DELIVERY_MODE_FIXED << LOCAL_APIC_ICR_DELIVERY_MODE_SHIFT) | LOCAL_APIC_ICR_LEVEL_ASSERT |
              Vector,
          0);
}

}  // extern "C"
