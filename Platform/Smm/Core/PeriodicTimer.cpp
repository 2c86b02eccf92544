// The periodic-timer dispatcher on the virtual clock.  Each registration
// ticks at its SmiTickInterval; every tick raises an SMI, and the handler
// runs on the tick at which its Period has elapsed, told how long it has
// been since it last ran.
#include "SmmCore.h"

namespace Smm {

namespace {
constexpr uint64_t NsPer100Ns = 100;
}

EFI_STATUS EFIAPI SmmCore::PeriodicRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                            EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                            const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *RegisterContext,
                                            EFI_HANDLE *DispatchHandle)
{
  SmmCore &Self = Active();
  if (DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool Supported = false;
  for (uint64_t Tick : PeriodicTickIntervals) {
    Supported = Supported || Tick == RegisterContext->SmiTickInterval;
  }
  if (!Supported || RegisterContext->Period < RegisterContext->SmiTickInterval) {
    return EFI_INVALID_PARAMETER;
  }
  if (Self.Cpus_.Clock() == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_HANDLE Handle = Self.PeriodicHandlers_.Add(PeriodicRecord{DispatchFunction, *RegisterContext});
  Self.ArmTimer(Handle);
  *DispatchHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::PeriodicUnRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                              EFI_HANDLE DispatchHandle)
{
  SmmCore &Self = Active();
  uint64_t ClockId = 0;
  {
    std::lock_guard<std::mutex> Guard(Self.PeriodicLock_);
    PeriodicRecord *Record = Self.PeriodicHandlers_.Find(DispatchHandle);
    if (Record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ClockId = Record->ClockId;
    Record->ClockId = 0;
  }
  // From inside the handler no tick is pending (the next is armed after
  // the SMI); from elsewhere the pending one is cancelled.
  if (ClockId != 0) {
    Self.Cpus_.Clock()->Cancel(ClockId);
  }
  Self.PeriodicHandlers_.Remove(DispatchHandle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::PeriodicNextShorterInterval(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                                       UINT64 **SmiTickInterval)
{
  if (SmiTickInterval == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  static UINT64 Intervals[std::size(PeriodicTickIntervals)] = {};
  for (size_t Index = 0; Index < std::size(PeriodicTickIntervals); Index++) {
    Intervals[Index] = PeriodicTickIntervals[Index];
  }
  if (*SmiTickInterval == nullptr) {
    *SmiTickInterval = &Intervals[0];
    return EFI_SUCCESS;
  }
  for (size_t Index = 0; Index < std::size(Intervals); Index++) {
    if (*SmiTickInterval == &Intervals[Index] || **SmiTickInterval == Intervals[Index]) {
      *SmiTickInterval = Index + 1 < std::size(Intervals) ? &Intervals[Index + 1] : nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void SmmCore::ArmTimer(EFI_HANDLE Handle)
{
  Machine::VirtualClock *Clock = Cpus_.Clock();
  uint64_t Tick;
  {
    std::lock_guard<std::mutex> Guard(PeriodicLock_);
    PeriodicRecord *Record = PeriodicHandlers_.Find(Handle);
    if (Record == nullptr) {
      return;
    }
    Tick = Record->Context.SmiTickInterval * NsPer100Ns;
  }
  // The clock runs ticks under its own lock, and a tick takes ours: never
  // call into the clock while holding it.
  uint64_t Id = Clock->At(Clock->Now() + Tick, [this, Handle](uint64_t) { TimerTick(Handle); });
  bool Gone;
  {
    std::lock_guard<std::mutex> Guard(PeriodicLock_);
    PeriodicRecord *Record = PeriodicHandlers_.Find(Handle);
    Gone = Record == nullptr;
    if (!Gone) {
      Record->ClockId = Id;
    }
  }
  if (Gone) {
    Clock->Cancel(Id);  // unregistered meanwhile
  }
}

void SmmCore::TimerTick(EFI_HANDLE Handle)
{
  {
    std::lock_guard<std::mutex> Guard(PeriodicLock_);
    PeriodicRecord *Record = PeriodicHandlers_.Find(Handle);
    if (Record == nullptr) {
      return;
    }
    Record->ClockId = 0;
    Record->Elapsed += Record->Context.SmiTickInterval;
  }
  SmiEvent Event;
  Event.Source = SmiEvent::Periodic;
  Event.Cpu = Cpus_.CurrentIndex();
  Event.Timer = Handle;
  Raise(std::move(Event));
  // Unregistered from inside its handler: no further tick.
  ArmTimer(Handle);
}

EFI_STATUS EFIAPI SmmCore::PeriodicRootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *)
{
  SmmCore &Self = Active();
  const SmiEvent *Event = Self.Current_;
  if (Event == nullptr || Event->Source != SmiEvent::Periodic) {
    return EFI_INTERRUPT_PENDING;
  }
  EFI_SMM_PERIODIC_TIMER_CONTEXT Context{0};
  PeriodicRecord Copy{};
  {
    std::lock_guard<std::mutex> Guard(Self.PeriodicLock_);
    PeriodicRecord *Record = Self.PeriodicHandlers_.Find(Event->Timer);
    if (Record == nullptr || Record->Elapsed < Record->Context.Period) {
      return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
    }
    Context.ElapsedTime = Record->Elapsed;
    Record->Elapsed = 0;
    Copy = *Record;
  }
  UINTN Size = sizeof(Context);
  Copy.Handler(Event->Timer, &Copy.Context, &Context, &Size);
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

}  // namespace Smm
