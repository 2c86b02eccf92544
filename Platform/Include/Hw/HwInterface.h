// The processor's view of the hardware.
//
// On a real machine these are instructions (IN/OUT, MOV to an uncached
// mapping, RDMSR/WRMSR, CPUID, PAUSE, WBINVD, CLFLUSH).  Driver code never
// calls them directly: it uses IoLib, PciExpressLib, BaseLib and friends,
// whose implementations end here.  The host side (the simulated machine or
// the QEMU backend) provides these functions; a driver image finds them in
// the process that loaded it.
#pragma once
#include <Uefi/Base.h>

extern "C" {
// I/O ports.  Width is 1, 2 or 4 bytes.
UINT32 HwIoRead(UINT16 Port, UINT8 Width);
void HwIoWrite(UINT16 Port, UINT8 Width, UINT32 Value);

// Memory-mapped registers.  Width is 1, 2, 4 or 8 bytes.
UINT64 HwMmioRead(UINT64 Address, UINT8 Width);
void HwMmioWrite(UINT64 Address, UINT8 Width, UINT64 Value);

// Model-specific registers of the processor the caller runs on.
UINT64 HwReadMsr(UINT32 Index);
void HwWriteMsr(UINT32 Index, UINT64 Value);

// CPUID of the processor the caller runs on.
void HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// A spin-wait hint; the simulated machine may switch processors here.
void HwCpuPause(void);
// Cache maintenance (recorded by the machine).
void HwWriteBackInvalidate(void);
void HwFlushCacheLine(UINT64 Address);
// A processor that stops for good (CpuDeadLoop): the simulation ends the run.
[[noreturn]] void HwDeadLoop(void);
// Interrupt flag of the current processor.
void HwSetInterruptState(BOOLEAN Enabled);
BOOLEAN HwGetInterruptState(void);
// Time-stamp counter of the current processor.
UINT64 HwReadTsc(void);

// Memory below 1 MiB (BIOS data area, EBDA, legacy regions).  A host process
// cannot map these addresses at their own value, so they are reached through
// an accessor.  Length is in bytes.
void HwLegacyMemRead(UINT32 Address, void *Buffer, UINT32 Length);
void HwLegacyMemWrite(UINT32 Address, const void *Buffer, UINT32 Length);
}
