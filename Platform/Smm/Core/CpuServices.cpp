// Processor services of the SMM core: SmmStartupThisAp, the save-state
// protocol, CPU I/O, the SMM CPU service and machine-check delivery.
#include "SmmCore.h"

#include <Hw/HwInterface.h>

#include <cstring>

namespace Smm {

// Runs Procedure on another processor without waiting for it. ProcArguments is handed over as a
// bare pointer, so what it points to must stay valid until the procedure has finished, not merely
// until this call returns.
EFI_STATUS EFIAPI SmmCore::SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments)
{
  SmmCore &Self = Active();
  if (Procedure == nullptr || CpuNumber >= Self.Smst_.NumberOfCpus) {
    return EFI_INVALID_PARAMETER;
  }
  // The bound was checked at full UINTN width, so this narrowing cannot turn a huge number into a
  // valid index.
  const auto Cpu = static_cast<uint32_t>(CpuNumber);
  // Neither the processor serving the SMI nor the caller can be started:
  // each is busy running the code that asks.  An absent processor has
  // nothing to run the procedure on.
  if (CpuNumber == Self.Smst_.CurrentlyExecutingCpu || Cpu == Self.Cpus_.CurrentIndex() ||
      !Self.Cpus_[Cpu].Present) {
    return EFI_INVALID_PARAMETER;
  }
  // Argument errors are reported first; a valid request made outside SMM gets EFI_UNSUPPORTED and
  // starts nothing.
  if (!Self.InSmm_) {
    return EFI_UNSUPPORTED;
  }
  {
    // The processor is recorded before it is started, so the set already holds it when the
    // procedure begins. The inner scope releases the lock before Start is called.
    std::lock_guard<std::mutex> Guard(Self.ApLock_);
    Self.StartedAps_.insert(Cpu);
  }
  // The call returns once the procedure is started; the caller waits for it
  // by its own means (a lock the procedure releases), and SMM is not left
  // before it returns.
  Self.Cpus_.Start(Cpu, [Procedure, ProcArguments] { Procedure(ProcArguments); });
  return EFI_SUCCESS;
}

// ---- Save state ----

EFI_STATUS EFIAPI SmmCore::ReadSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                         EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, VOID *Buffer)
{
  SmmCore &Self = Active();
  // The range test must come first: it guards both the cast to 32 bits and the indexing. Without
  // it, index 0x100000000 would be narrowed to processor 0.
  if (CpuIndex >= Self.SaveStates_.size() || !Self.Cpus_[static_cast<uint32_t>(CpuIndex)].Present) {
    return EFI_INVALID_PARAMETER;
  }
  // Width, Register and Buffer are not examined here; the status of the register helper goes back
  // to the caller unchanged.
  return ReadSaveStateRegister(*Self.SaveStates_[CpuIndex], Width, Register, Buffer);
}

EFI_STATUS EFIAPI SmmCore::WriteSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                          EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const VOID *Buffer)
{
  SmmCore &Self = Active();
  if (CpuIndex >= Self.SaveStates_.size() || !Self.Cpus_[static_cast<uint32_t>(CpuIndex)].Present) {
    return EFI_INVALID_PARAMETER;
  }
  return WriteSaveStateRegister(*Self.SaveStates_[CpuIndex], Width, Register, Buffer);
}

// ---- CPU I/O ----

namespace {

// Checks an access of Count units of Width at Address: the unit size, or 0
// when the access is refused.
UINTN CheckAccess(EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer, UINT64 Limit,
                  EFI_STATUS *Status)
{
  *Status = EFI_SUCCESS;
  // A null buffer is refused even when Count is zero.
  if (Buffer == nullptr || Width < SMM_IO_UINT8 || Width > SMM_IO_UINT64) {
    *Status = EFI_INVALID_PARAMETER;
    return 0;
  }
  // The four accepted widths are numbered 0 to 3, giving units of 1, 2, 4 and 8 bytes.
  UINTN Unit = static_cast<UINTN>(1) << Width;
  // Unaligned accesses and ranges past the end of the space are refused,
  // a wrap included.
  if ((Address & (Unit - 1)) != 0 || Count > (Limit - Address) / Unit + 1 || Address > Limit) {
    *Status = EFI_UNSUPPORTED;
    return 0;
  }
  // Tests the last byte touched. With Limit 0xFFFF, one 4-byte unit at 0xFFFC ends exactly at
  // 0xFFFF and passes. A zero Count is left out because at Address 0 the subtraction would wrap to
  // the largest value and refuse an empty access.
  if (Count != 0 && Address + Count * Unit - 1 > Limit) {
    *Status = EFI_UNSUPPORTED;
    return 0;
  }
  return Unit;
}

}  // namespace

EFI_STATUS EFIAPI SmmCore::CpuIoMemRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                        UINTN Count, VOID *Buffer)
{
  EFI_STATUS Status;
  // A refused access yields Unit 0, which keeps the loop from running, so the hardware is not
  // touched and Status carries the reason.
  UINTN Unit = CheckAccess(Width, Address, Count, Buffer, MAX_UINT64, &Status);
  for (UINTN Index = 0; Unit != 0 && Index < Count; Index++) {
    UINT64 Value = HwMmioRead(Address + Index * Unit, static_cast<UINT8>(Unit));
    // Copies the low Unit bytes of the value, which relies on little-endian order. Using memcpy
    // lets the caller's buffer have any alignment.
    memcpy(static_cast<UINT8 *>(Buffer) + Index * Unit, &Value, Unit);
  }
  return Status;
}

EFI_STATUS EFIAPI SmmCore::CpuIoMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                         UINTN Count, VOID *Buffer)
{
  EFI_STATUS Status;
  UINTN Unit = CheckAccess(Width, Address, Count, Buffer, MAX_UINT64, &Status);
  for (UINTN Index = 0; Unit != 0 && Index < Count; Index++) {
    // Cleared first because a narrow unit fills only the low bytes: buffer bytes 34h 12h at width
    // 2 must give 1234h with nothing above.
    UINT64 Value = 0;
    memcpy(&Value, static_cast<UINT8 *>(Buffer) + Index * Unit, Unit);
    HwMmioWrite(Address + Index * Unit, static_cast<UINT8>(Unit), Value);
  }
  return Status;
}

EFI_STATUS EFIAPI SmmCore::CpuIoIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                       UINTN Count, VOID *Buffer)
{
  // CheckAccess accepts 8-byte units, so they must be turned away here; the copy below would
  // otherwise read past the 32-bit Value.
  if (Width == SMM_IO_UINT64) {
    return EFI_INVALID_PARAMETER;  // ports are at most 32 bits wide
  }
  EFI_STATUS Status;
  UINTN Unit = CheckAccess(Width, Address, Count, Buffer, 0xFFFF, &Status);
  for (UINTN Index = 0; Unit != 0 && Index < Count; Index++) {
    // The cast to UINT16 loses nothing, since CheckAccess has kept the whole range at or below
    // 0xFFFF.
    UINT32 Value = HwIoRead(static_cast<UINT16>(Address + Index * Unit), static_cast<UINT8>(Unit));
    memcpy(static_cast<UINT8 *>(Buffer) + Index * Unit, &Value, Unit);
  }
  return Status;
}

EFI_STATUS EFIAPI SmmCore::CpuIoIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                        UINTN Count, VOID *Buffer)
{
  // Refused before CheckAccess for the same reason as in CpuIoIoRead: here an 8-byte copy would
  // overrun Value.
  if (Width == SMM_IO_UINT64) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  UINTN Unit = CheckAccess(Width, Address, Count, Buffer, 0xFFFF, &Status);
  for (UINTN Index = 0; Unit != 0 && Index < Count; Index++) {
    UINT32 Value = 0;
    memcpy(&Value, static_cast<UINT8 *>(Buffer) + Index * Unit, Unit);
    HwIoWrite(static_cast<UINT16>(Address + Index * Unit), static_cast<UINT8>(Unit), Value);
  }
  return Status;
}

// ---- SMM CPU service ----

EFI_STATUS EFIAPI SmmCore::CpuServiceGetProcessorInfo(const EFI_SMM_CPU_SERVICE_PROTOCOL *, UINTN ProcessorNumber,
                                                      EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer)
{
  SmmCore &Self = Active();
  if (ProcessorInfoBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An absent processor is reported just like a number out of range.
  if (ProcessorNumber >= Self.Cpus_.Count() || !Self.Cpus_[static_cast<uint32_t>(ProcessorNumber)].Present) {
    return EFI_NOT_FOUND;
  }
  Machine::Processor &P = Self.Cpus_[static_cast<uint32_t>(ProcessorNumber)];
  ProcessorInfoBuffer->ProcessorId = P.ApicId;
  // Processor 0 is always the one flagged as BSP, whichever processor is serving the SMI. Every
  // processor that gets this far is reported enabled and healthy.
  ProcessorInfoBuffer->StatusFlag =
      (ProcessorNumber == 0 ? PROCESSOR_AS_BSP_BIT : 0) | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT;
  ProcessorInfoBuffer->Location = {P.Package, P.Core, P.Thread};
  return EFI_SUCCESS;
}

// Always refused, which agrees with CpuServiceGetProcessorInfo naming processor 0 as the BSP.
EFI_STATUS EFIAPI SmmCore::CpuServiceSwitchBsp(const EFI_SMM_CPU_SERVICE_PROTOCOL *, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SmmCore::CpuServiceAddProcessor(const EFI_SMM_CPU_SERVICE_PROTOCOL *, UINT64, UINTN *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmCore::CpuServiceRemoveProcessor(const EFI_SMM_CPU_SERVICE_PROTOCOL *, UINTN)
{
  return EFI_UNSUPPORTED;
}

// Gives the index of the calling processor, in the numbering that CpuServiceGetProcessorInfo and
// SmmStartupThisAp take.
EFI_STATUS EFIAPI SmmCore::CpuServiceWhoAmI(const EFI_SMM_CPU_SERVICE_PROTOCOL *, UINTN *ProcessorNumber)
{
  if (ProcessorNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *ProcessorNumber = Active().Cpus_.CurrentIndex();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::CpuServiceRegisterExceptionHandler(const EFI_SMM_CPU_SERVICE_PROTOCOL *,
                                                              EFI_EXCEPTION_TYPE ExceptionType,
                                                              EFI_CPU_INTERRUPT_HANDLER InterruptHandler)
{
  SmmCore &Self = Active();
  // The exception type is signed, so negative values need their own test before it is used as an
  // index.
  if (ExceptionType < 0 || ExceptionType >= static_cast<EFI_EXCEPTION_TYPE>(std::size(Self.ExceptionHandlers_))) {
    return EFI_UNSUPPORTED;
  }
  auto &Slot = Self.ExceptionHandlers_[ExceptionType];
  if (InterruptHandler == nullptr) {
    // Removing a handler that is not there is a caller error.
    return Slot.exchange(nullptr) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  // The exchange succeeds only on an empty slot, so of two racing registrations one wins and the
  // other gets EFI_ALREADY_STARTED. Replacing a handler means removing it first with a null one.
  EFI_CPU_INTERRUPT_HANDLER Expected = nullptr;
  return Slot.compare_exchange_strong(Expected, InterruptHandler) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

// Passes a machine check to the registered handler. False means that none is registered and that
// InSmm_ was left alone; true means the handler was called, and says nothing of what it achieved.
bool SmmCore::DeliverMachineCheck()
{
  // Loaded once, so every call in the broadcast uses the same handler even if the slot changes
  // meanwhile.
  EFI_CPU_INTERRUPT_HANDLER Handler = ExceptionHandlers_[EXCEPT_X64_MACHINE_CHECK].load();
  if (Handler == nullptr) {
    return false;
  }
  // The handler was registered for SMM's exception table.
  bool WasInSmm = InSmm_.exchange(true);
  // Puts the previous flag back on every way out, an exception included. A check delivered while
  // already in SMM therefore leaves the flag true.
  struct Restore {
    std::atomic<bool> &Flag;
    bool Value;
    ~Restore() { Flag = Value; }
  } RestoreFlag{InSmm_, WasInSmm};
  Cpus_.Broadcast([&](uint32_t Index) {
    // Each call builds its own context from the save state of its processor. Registers not copied
    // below read as zero, and changes the handler makes to the context are not written back to the
    // save state.
    EFI_SYSTEM_CONTEXT_X64 Context;
    memset(&Context, 0, sizeof(Context));
    const SMM_CPU_SAVE_STATE &State = *SaveStates_[Index];
    Context.Rip = State.Rip;
    Context.Rflags = State.Rflags;
    Context.Rsp = State.Rsp;
    Context.Cr0 = State.Cr0;
    Context.Cr3 = State.Cr3;
    Context.Cr4 = State.Cr4;
    EFI_SYSTEM_CONTEXT System;
    System.SystemContextX64 = &Context;
    Handler(EXCEPT_X64_MACHINE_CHECK, System);
  });
  return true;
}

}  // namespace Smm
