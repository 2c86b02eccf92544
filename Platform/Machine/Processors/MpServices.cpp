/*
 * Offers the EFI multiprocessor protocol by running callers' procedures on the simulated
 * processors. Each protocol entry that needs state recovers its object from the protocol pointer,
 * and all but SwitchBSP and WhoAmI first require the caller to be processor index 0. A protocol
 * number is a position in Present_, Enabled_ and Healthy_, which run in parallel, and Present_
 * turns it into a processor index. The startup entries check that their targets are idle, start
 * them, and then wait against a deadline.
 */
#include "MpServices.h"

namespace Machine {

// The numbering is fixed here: with indices 0, 1 and 3 present, protocol number 2 means index 3. A
// later change to a processor's Present flag does not renumber anything.
MpServices::MpServices(Processors &Cpus, PoolAllocator Allocate) : Cpus_(Cpus), Allocate_(std::move(Allocate))
{
  Instance_.Protocol = {GetNumberOfProcessors, GetProcessorInfo, StartupAllAPs, StartupThisAP,
                        SwitchBSP,             EnableDisableAP,  WhoAmI};
  // The protocol functions are static, so this back pointer is how From gets from the protocol to
  // the object.
  Instance_.Self = this;
  for (uint32_t Index = 0; Index < Cpus.Count(); Index++) {
    if (Cpus[Index].Present) {
      Present_.push_back(Index);
    }
  }
  Enabled_.assign(Present_.size(), true);
  Healthy_.assign(Present_.size(), true);
}

bool MpServices::CalledFromBsp() const { return Cpus_.CurrentIndex() == 0; }

// Turns a relative timeout into an absolute virtual-clock value: 500 microseconds adds 500000 to
// the current reading. A zero timeout, or having no clock, gives the largest value, which stands
// for no limit.
uint64_t MpServices::Deadline(UINTN TimeoutInMicroseconds) const
{
  if (TimeoutInMicroseconds == 0 || Cpus_.Clock() == nullptr) {
    return UINT64_MAX;
  }
  return Cpus_.Clock()->Now() + static_cast<uint64_t>(TimeoutInMicroseconds) * 1000;
}

// On failure *Index is left unset, so callers must test the result before using it.
bool MpServices::ToIndex(UINTN Number, uint32_t *Index) const
{
  if (Number >= Present_.size()) {
    return false;
  }
  *Index = Present_[Number];
  return true;
}

// The inverse of ToIndex by linear search. An index that is not listed gives 0, the same answer as
// the first entry.
UINTN MpServices::ToNumber(uint32_t Index) const
{
  for (UINTN Number = 0; Number < Present_.size(); Number++) {
    if (Present_[Number] == Index) {
      return Number;
    }
  }
  return 0;
}

EFI_STATUS EFIAPI MpServices::GetNumberOfProcessors(EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors,
                                                    UINTN *NumberOfEnabledProcessors)
{
  MpServices &Self = From(This);
  if (NumberOfProcessors == nullptr || NumberOfEnabledProcessors == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Self.CalledFromBsp()) {
    return EFI_DEVICE_ERROR;
  }
  *NumberOfProcessors = Self.Present_.size();
  UINTN Enabled = 0;
  for (bool E : Self.Enabled_) {
    Enabled += E ? 1 : 0;
  }
  *NumberOfEnabledProcessors = Enabled;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpServices::GetProcessorInfo(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                               EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer)
{
  MpServices &Self = From(This);
  if (ProcessorInfoBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Self.CalledFromBsp()) {
    return EFI_DEVICE_ERROR;
  }
  // The request for extended data is a flag inside ProcessorNumber; it has to be stripped before
  // the number is used for lookup or to index the flag vectors.
  const bool Extended = (ProcessorNumber & CPU_V2_EXTENDED_TOPOLOGY) != 0;
  uint32_t Index;
  if (!Self.ToIndex(ProcessorNumber & ~static_cast<UINTN>(CPU_V2_EXTENDED_TOPOLOGY), &Index)) {
    return EFI_NOT_FOUND;
  }
  UINTN Number = ProcessorNumber & ~static_cast<UINTN>(CPU_V2_EXTENDED_TOPOLOGY);
  Processor &P = Self.Cpus_[Index];
  ProcessorInfoBuffer->ProcessorId = P.ApicId;
  ProcessorInfoBuffer->StatusFlag = (Index == 0 ? PROCESSOR_AS_BSP_BIT : 0) |
                                    (Self.Enabled_[Number] ? PROCESSOR_ENABLED_BIT : 0) |
                                    (Self.Healthy_[Number] ? PROCESSOR_HEALTH_STATUS_BIT : 0);
  ProcessorInfoBuffer->Location = {P.Package, P.Core, P.Thread};
  // The extended part is written only when asked for: older callers pass a
  // buffer without it.
  if (Extended) {
    ProcessorInfoBuffer->ExtendedInformation.Location2 = {P.Package, 0, 0, 0, P.Core, P.Thread};
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpServices::StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                            BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                            VOID *ProcedureArgument, UINTN **FailedCpuList)
{
  MpServices &Self = From(This);
  // Cleared before any check so that every early return, and success, leaves the caller with a
  // null list.
  if (FailedCpuList != nullptr) {
    *FailedCpuList = nullptr;
  }
  if (!Self.CalledFromBsp()) {
    return EFI_DEVICE_ERROR;
  }
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (WaitEvent != nullptr) {
    return EFI_UNSUPPORTED;
  }
  std::vector<UINTN> Targets;
  // Number 0 is skipped as the boot processor. One busy enabled processor refuses the whole call,
  // and since nothing has been started yet there is nothing to undo.
  for (UINTN Number = 1; Number < Self.Present_.size(); Number++) {
    if (Self.Enabled_[Number]) {
      if (Self.Cpus_.IsBusy(Self.Present_[Number])) {
        return EFI_NOT_READY;
      }
      Targets.push_back(Number);
    }
  }
  if (Targets.empty()) {
    return EFI_NOT_STARTED;
  }

  // Computed once before the first start, so in serial mode a slow processor uses up time that the
  // later ones share.
  const uint64_t Deadline = Self.Deadline(TimeoutInMicroSeconds);
  // Captures by value because a processor that overruns keeps executing after this call has
  // returned. Whatever ProcedureArgument points to must stay valid until then.
  auto Run = [Procedure, ProcedureArgument] { Procedure(ProcedureArgument); };
  std::vector<UINTN> Failed;
  if (SingleThread) {
    // One processor after the other, in processor order, all within the
    // one timeout.
    for (size_t Position = 0; Position < Targets.size(); Position++) {
      uint32_t Index = Self.Present_[Targets[Position]];
      Self.Cpus_.Start(Index, Run);
      if (!Self.Cpus_.Wait(Index, Deadline)) {
        // Everyone from the overrunning processor onward counts as failed: with targets 1, 2 and
        // 3, if 2 times out the list is 2, 3 and processor 3 is never started.
        Failed.assign(Targets.begin() + static_cast<long>(Position), Targets.end());
        break;
      }
    }
  } else {
    // All are started before the first wait; waiting inside this loop would run them one at a
    // time.
    for (UINTN Number : Targets) {
      Self.Cpus_.Start(Self.Present_[Number], Run);
    }
    // Waiting goes on after a failure so that the list names each processor that missed the
    // deadline, not just the first.
    for (UINTN Number : Targets) {
      if (!Self.Cpus_.Wait(Self.Present_[Number], Deadline)) {
        Failed.push_back(Number);
      }
    }
  }
  if (Failed.empty()) {
    return EFI_SUCCESS;
  }
  // The list is optional: without an allocator, or when it returns null, the caller still gets
  // EFI_TIMEOUT with a null list. For failures 2 and 3 it holds three entries, the last being the
  // terminator.
  if (FailedCpuList != nullptr && Self.Allocate_) {
    auto *List = static_cast<UINTN *>(Self.Allocate_((Failed.size() + 1) * sizeof(UINTN)));
    if (List != nullptr) {
      for (size_t Position = 0; Position < Failed.size(); Position++) {
        List[Position] = Failed[Position];
      }
      List[Failed.size()] = END_OF_CPU_LIST;
      *FailedCpuList = List;
    }
  }
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI MpServices::StartupThisAP(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                            UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                            UINTN TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished)
{
  MpServices &Self = From(This);
  if (!Self.CalledFromBsp()) {
    return EFI_DEVICE_ERROR;
  }
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t Index;
  if (!Self.ToIndex(ProcessorNumber, &Index)) {
    return EFI_NOT_FOUND;
  }
  // ToIndex has already bounded ProcessorNumber, which makes indexing Enabled_ valid here.
  if (Index == 0 || !Self.Enabled_[ProcessorNumber]) {
    return EFI_INVALID_PARAMETER;
  }
  if (WaitEvent != nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Self.Cpus_.IsBusy(Index)) {
    return EFI_NOT_READY;
  }
  Self.Cpus_.Start(Index, [Procedure, ProcedureArgument] { Procedure(ProcedureArgument); });
  bool Done = Self.Cpus_.Wait(Index, Self.Deadline(TimeoutInMicroseconds));
  // Written only once the procedure has been started and waited for; the error returns above leave
  // *Finished untouched.
  if (Finished != nullptr) {
    *Finished = Done ? TRUE : FALSE;
  }
  return Done ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI MpServices::SwitchBSP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP)
{
  // The boot processor is the host's main thread; it cannot move.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MpServices::EnableDisableAP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                              BOOLEAN EnableAP, UINT32 *HealthFlag)
{
  MpServices &Self = From(This);
  if (!Self.CalledFromBsp()) {
    return EFI_DEVICE_ERROR;
  }
  uint32_t Index;
  if (!Self.ToIndex(ProcessorNumber, &Index)) {
    return EFI_NOT_FOUND;
  }
  if (Index == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the flag changes; a procedure already running is not stopped. StartupAllAPs then skips a
  // disabled processor, and StartupThisAP rejects it.
  Self.Enabled_[ProcessorNumber] = EnableAP != FALSE;
  // A null HealthFlag keeps the recorded health. Otherwise just the health bit is taken, and the
  // other bits are ignored.
  if (HealthFlag != nullptr) {
    Self.Healthy_[ProcessorNumber] = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpServices::WhoAmI(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber)
{
  // There is no boot-processor check, so a procedure running on another processor can ask for its
  // own number.
  MpServices &Self = From(This);
  if (ProcessorNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *ProcessorNumber = Self.ToNumber(Self.Cpus_.CurrentIndex());
  return EFI_SUCCESS;
}

}  // namespace Machine
