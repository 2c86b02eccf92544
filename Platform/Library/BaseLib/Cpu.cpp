// Processor instructions.  In a firmware image these would be single
// instructions; here they end in the Hw* entry points, which the simulated
// processors (or the QEMU backend) answer for the processor the caller runs
// on.
#include <Library/BaseLib.h>
#include <Hw/HwInterface.h>

extern "C" {

// Maps the BaseLib processor calls onto the Hw* entry points and keeps no state of its own. The
// MSR helpers that change bits read the register, work out the new value, and write it back
// through AsmWriteMsr64. Those are two separate accesses, not one atomic step.
// SaveAndDisableInterrupts pairs with SetInterruptState, which takes the saved value back.
void EFIAPI CpuDeadLoop(void) { HwDeadLoop(); }
void EFIAPI CpuPause(void) { HwCpuPause(); }

UINT64 EFIAPI AsmReadMsr64(UINT32 Index) { return HwReadMsr(Index); }

// Returns the value requested, not a read-back, so it does not show what the register holds
// afterwards.
UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value)
{
  HwWriteMsr(Index, Value);
  return Value;
}

// Keeps bits 0 to 31 and drops the rest.
UINT32 EFIAPI AsmReadMsr32(UINT32 Index) { return static_cast<UINT32>(HwReadMsr(Index)); }

UINT32 EFIAPI AsmWriteMsr32(UINT32 Index, UINT32 Value)
{
  // WRMSR from a 32-bit value clears the upper half (EDX = 0).
  HwWriteMsr(Index, Value);
  return Value;
}

UINT64 EFIAPI AsmMsrOr64(UINT32 Index, UINT64 OrData) { return AsmWriteMsr64(Index, HwReadMsr(Index) | OrData); }
UINT64 EFIAPI AsmMsrAnd64(UINT32 Index, UINT64 AndData)
{
  return AsmWriteMsr64(Index, HwReadMsr(Index) & AndData);
}
// AND comes first, so OrData can set bits that AndData has just cleared: 0xFF with 0xF0 and then
// 0x01 gives 0xF1.
UINT64 EFIAPI AsmMsrAndThenOr64(UINT32 Index, UINT64 AndData, UINT64 OrData)
{
  return AsmWriteMsr64(Index, (HwReadMsr(Index) & AndData) | OrData);
}
UINT64 EFIAPI AsmMsrBitFieldRead64(UINT32 Index, UINTN StartBit, UINTN EndBit)
{
  return BitFieldRead64(HwReadMsr(Index), StartBit, EndBit);
}
UINT64 EFIAPI AsmMsrBitFieldWrite64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 Value)
{
  // Bits outside StartBit to EndBit, both inclusive, are written back as read. Value is given
  // unshifted and must fit the field, or BitFieldWrite64 asserts.
  return AsmWriteMsr64(Index, BitFieldWrite64(HwReadMsr(Index), StartBit, EndBit, Value));
}
UINT64 EFIAPI AsmMsrBitFieldOr64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 OrData)
{
  return AsmWriteMsr64(Index, BitFieldOr64(HwReadMsr(Index), StartBit, EndBit, OrData));
}
UINT64 EFIAPI AsmMsrBitFieldAnd64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 AndData)
{
  return AsmWriteMsr64(Index, BitFieldAnd64(HwReadMsr(Index), StartBit, EndBit, AndData));
}
UINT64 EFIAPI AsmMsrBitFieldAndThenOr64(UINT32 Index, UINTN StartBit, UINTN EndBit, UINT64 AndData, UINT64 OrData)
{
  return AsmWriteMsr64(Index, BitFieldAndThenOr64(HwReadMsr(Index), StartBit, EndBit, AndData, OrData));
}

UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx)
{
  // Leaves that have subleaves are read at subleaf 0; use AsmCpuidEx for the others.
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx)
{
  // Locals take all four results, so callers may pass null for registers they do not need.
  UINT32 A = 0, B = 0, C = 0, D = 0;
  HwCpuid(Index, SubIndex, &A, &B, &C, &D);
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
  if (Edx != nullptr) *Edx = D;
  return Index;
}

void EFIAPI AsmWbinvd(void) { HwWriteBackInvalidate(); }

void *EFIAPI AsmFlushCacheLine(void *LinearAddress)
{
  HwFlushCacheLine(reinterpret_cast<UINT64>(LinearAddress));
  return LinearAddress;
}

UINT64 EFIAPI AsmReadTsc(void) { return HwReadTsc(); }
void EFIAPI EnableInterrupts(void) { HwSetInterruptState(TRUE); }
void EFIAPI DisableInterrupts(void) { HwSetInterruptState(FALSE); }

BOOLEAN EFIAPI SaveAndDisableInterrupts(void)
{
  // The state must be read before the next line disables interrupts, or the caller would always
  // restore FALSE.
  BOOLEAN Previous = HwGetInterruptState();
  HwSetInterruptState(FALSE);
  return Previous;
}

BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState)
{
  // Any nonzero input is passed on as TRUE, while the return value is the input unchanged.
  HwSetInterruptState(InterruptState ? TRUE : FALSE);
  return InterruptState;
}

BOOLEAN EFIAPI GetInterruptState(void) { return HwGetInterruptState(); }

}  // extern "C"
