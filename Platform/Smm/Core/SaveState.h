// The state a processor saves when it enters SMM, as the SMM core keeps it:
// one block per processor in SMRAM (EFI_SMM_SYSTEM_TABLE2.CpuSaveState),
// read and written through EFI_SMM_CPU_PROTOCOL.  The simulation has no
// real register file behind a processor, so the host (a test, the boot
// runner, a device model raising an SMI) fills in what the handlers need.
#pragma once

#include <Protocol/SmmCpu.h>

namespace Smm {

struct SMM_CPU_SAVE_STATE {
  UINT64 Rax, Rbx, Rcx, Rdx, Rsp, Rbp, Rsi, Rdi;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
  UINT64 Rip, Rflags;
  UINT64 Cr0, Cr3, Cr4;
  UINT16 Es, Cs, Ss, Ds, Fs, Gs;
  // The I/O instruction that raised the SMI, when one did.
  BOOLEAN IoValid;
  UINT8 Reserved[3];
  EFI_SMM_SAVE_STATE_IO_INFO Io;
  UINT32 Lma;  // EFI_SMM_SAVE_STATE_REGISTER_LMA_32BIT or _64BIT
  UINT32 Reserved2;
  UINT64 ProcessorId;
};

// Reads Width bytes of Register from State (EFI_SMM_CPU_PROTOCOL rules):
// EFI_INVALID_PARAMETER for a width the register does not have,
// EFI_NOT_FOUND for the I/O information when no I/O instruction raised the
// SMI, EFI_UNSUPPORTED for registers the simulation does not keep.
EFI_STATUS ReadSaveStateRegister(const SMM_CPU_SAVE_STATE &State, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                 VOID *Buffer);
EFI_STATUS WriteSaveStateRegister(SMM_CPU_SAVE_STATE &State, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                  const VOID *Buffer);

}  // namespace Smm
