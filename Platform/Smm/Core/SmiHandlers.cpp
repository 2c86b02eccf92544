// SMI handler registration, SmiManage and the SMI entry loop.
#include "SmmCore.h"

namespace Smm {

namespace {

// Clears the SMM state when a dispatch ends, also when a processor's run
// is stopped in the middle of it.
class DispatchScope {
 public:
  DispatchScope(std::atomic<bool> &InSmm) : InSmm_(InSmm) { InSmm_ = true; }
  ~DispatchScope() { InSmm_ = false; }

 private:
  std::atomic<bool> &InSmm_;
};

}  // namespace

EFI_STATUS EFIAPI SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *HandlerType,
                                              EFI_HANDLE *DispatchHandle)
{
  if (Handler == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmiRecord Record{Handler, HandlerType == nullptr, HandlerType == nullptr ? EFI_GUID{} : *HandlerType};
  *DispatchHandle = Active().SmiHandlers_.Add(Record);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::SmiHandlerUnRegister(EFI_HANDLE DispatchHandle)
{
  return Active().SmiHandlers_.Remove(DispatchHandle) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Root handlers (HandlerType NULL) all run, whatever each returns.  GUID
// handlers run until one reports the interrupt handled (EFI_SUCCESS) or
// says it is still pending (EFI_INTERRUPT_PENDING).
EFI_STATUS EFIAPI SmmCore::SmiManage(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                                     UINTN *CommBufferSize)
{
  SmmCore &Self = Active();
  const bool Root = HandlerType == nullptr;
  bool Found = false;
  bool Handled = false;
  EFI_STATUS Result = EFI_NOT_FOUND;
  Self.SmiHandlers_.ForEach([&](EFI_HANDLE Handle, SmiRecord &Record) {
    if (Record.Root != Root || (!Root && !(Record.Type == *HandlerType))) {
      return true;
    }
    Found = true;
    EFI_STATUS Status = Record.Handler(Handle, Context, CommBuffer, CommBufferSize);
    switch (Status) {
      case EFI_SUCCESS:
        Handled = true;
        if (!Root) {
          Result = EFI_SUCCESS;
          return false;
        }
        return true;
      case EFI_INTERRUPT_PENDING:
        if (!Root) {
          Result = EFI_INTERRUPT_PENDING;
          return false;
        }
        return true;
      case EFI_WARN_INTERRUPT_SOURCE_QUIESCED:
        Handled = true;
        return true;
      default:
        return true;
    }
  });
  if (Result == EFI_SUCCESS || Result == EFI_INTERRUPT_PENDING) {
    return Result;
  }
  if (Handled) {
    return EFI_SUCCESS;
  }
  return Found ? EFI_WARN_INTERRUPT_SOURCE_PENDING : EFI_NOT_FOUND;
}

void SmmCore::Raise(SmiEvent Event)
{
  {
    std::lock_guard<std::mutex> Guard(SmiLock_);
    PendingSmis_.push_back(std::move(Event));
    if (Dispatching_) {
      return;  // served when the SMI in progress ends
    }
    Dispatching_ = true;
  }
  try {
    for (;;) {
      SmiEvent Next;
      {
        std::lock_guard<std::mutex> Guard(SmiLock_);
        if (PendingSmis_.empty()) {
          Dispatching_ = false;
          return;
        }
        Next = std::move(PendingSmis_.front());
        PendingSmis_.pop_front();
      }
      Dispatch(Next);
    }
  } catch (...) {
    std::lock_guard<std::mutex> Guard(SmiLock_);
    PendingSmis_.clear();
    Dispatching_ = false;
    throw;
  }
}

void SmmCore::Dispatch(const SmiEvent &Event)
{
  DispatchScope Scope(InSmm_);
  SmiCount_++;
  Current_ = &Event;
  Smst_.CurrentlyExecutingCpu = Event.Cpu;
  // What each processor saved on the way in: only the processor whose port
  // write raised a software SMI has I/O information.
  for (uint32_t Index = 0; Index < SaveStates_.size(); Index++) {
    SMM_CPU_SAVE_STATE &State = *SaveStates_[Index];
    State.IoValid = FALSE;
    if (Event.Source == SmiEvent::Software && Index == Event.Cpu) {
      State.IoValid = TRUE;
      State.Io.IoData = Event.Command;
      State.Io.IoPort = SwSmiCommandPort;
      State.Io.IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8;
      State.Io.IoType = EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT;
      // OUT 0xB2, AL: the command is in AL.
      State.Rax = (State.Rax & ~0xFFULL) | Event.Command;
    }
  }
  struct ClearCurrent {
    SmmCore *Core;
    ~ClearCurrent() { Core->Current_ = nullptr; }
  } Clear{this};
  SmiManage(nullptr, nullptr, nullptr, nullptr);
  WaitForAps();
}

void SmmCore::WaitForAps()
{
  // SMM is left only when every processor is back from its procedure.
  std::set<uint32_t> Started;
  {
    std::lock_guard<std::mutex> Guard(ApLock_);
    Started.swap(StartedAps_);
  }
  for (uint32_t Index : Started) {
    Cpus_.Wait(Index);
  }
}

void SmmCore::RunInSmm(const std::function<void()> &Fn)
{
  if (InSmm_) {
    Fn();
    return;
  }
  DispatchScope Scope(InSmm_);
  Smst_.CurrentlyExecutingCpu = Cpus_.CurrentIndex();
  Fn();
  WaitForAps();
}

void SmmCore::ConnectPlatform(Machine::SimulatedPlatform &Platform)
{
  // The trigger runs after the port write has completed, on the writing
  // processor's thread.
  Platform.SetSmiTrigger([this, &Platform](uint8_t Command) {
    uint8_t Data;
    {
      std::lock_guard<std::recursive_mutex> Guard(Platform.Lock());
      Data = Platform.Apm().StatusValue();
    }
    SetSoftwareSmiData(Data);
    EnterSmmOnSoftwareSmi(Command);
  });
}

void SmmCore::EnterSmmOnSoftwareSmi(uint8_t Command)
{
  SmiEvent Event;
  Event.Source = SmiEvent::Software;
  Event.Cpu = Cpus_.CurrentIndex();
  Event.Command = Command;
  Event.Data = SwSmiData_.load();
  Raise(std::move(Event));
}

void SmmCore::EnterSleepState(EFI_SLEEP_TYPE Type)
{
  SmiEvent Event;
  Event.Source = SmiEvent::Sleep;
  Event.Cpu = Cpus_.CurrentIndex();
  Event.SleepType = Type;
  Raise(std::move(Event));
}

void SmmCore::RaiseUsbSmi(EFI_USB_SMI_TYPE Type, const EFI_DEVICE_PATH_PROTOCOL *Controller)
{
  SmiEvent Event;
  Event.Source = SmiEvent::Usb;
  Event.Cpu = Cpus_.CurrentIndex();
  Event.UsbType = Type;
  size_t Length = Controller == nullptr ? 0 : Dxe::DevicePathLength(Controller);
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Controller);
  Event.UsbPath.assign(Bytes, Bytes + Length);
  Raise(std::move(Event));
}

}  // namespace Smm
