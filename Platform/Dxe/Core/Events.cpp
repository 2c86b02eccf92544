// Event services: create (with event groups), signal, check, wait, close.
#include "EventManager.h"

#include <Guid/EventGroup.h>

namespace Dxe {

namespace {

// The event types the boot services accept (any of them may also carry
// EVT_RUNTIME).
constexpr UINT32 ValidTypes[] = {
    0,
    EVT_TIMER,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_TIMER | EVT_NOTIFY_WAIT,
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
};

bool IsValidType(UINT32 Type)
{
  for (UINT32 Valid : ValidTypes) {
    if (Type == Valid || Type == (Valid | EVT_RUNTIME)) {
      return true;
    }
  }
  return false;
}

}  // namespace

EventManager::EventManager(Machine::VirtualClock &Clock) : Clock_(Clock) {}

EventManager::~EventManager()
{
  // The clock outlives the core: take every timer off it.
  CancelAllTimers();
}

EventManager::Event *EventManager::Find(EFI_EVENT Value) const
{
  if (Value == nullptr) {
    return nullptr;
  }
  auto It = Events_.find(Value);
  return It == Events_.end() ? nullptr : It->second.get();
}

EFI_STATUS EventManager::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event)
{
  return CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EventManager::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Result)
{
  if (Result == nullptr || !IsValidType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  // The two special types name their group themselves; with CreateEventEx
  // the caller names the group and uses a plain notify-signal type.
  UINT32 Plain = Type & ~EVT_RUNTIME;
  if (EventGroup != nullptr) {
    if (Plain == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (Plain == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    EventGroup = &gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    EventGroup = &gEfiEventVirtualAddressChangeGuid;
  }

  bool HasNotify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  if (HasNotify) {
    // A notify runs above the application level and below the level at
    // which interrupts are off.
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    NotifyTpl = 0;
    NotifyFunction = nullptr;
    NotifyContext = nullptr;
  }

  auto Created = std::make_unique<Event>();
  Event *E = Created.get();
  *E = Event{};
  E->Serial = NextSerial_++;
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->NotifyFunction = NotifyFunction;
  E->NotifyContext = const_cast<VOID *>(NotifyContext);
  E->InGroup = EventGroup != nullptr;
  if (EventGroup != nullptr) {
    E->Group = *EventGroup;
  }
  Order_[E->Serial] = E;
  Events_[E] = std::move(Created);
  *Result = E;
  return EFI_SUCCESS;
}

void EventManager::QueueGroup(const EFI_GUID &Group)
{
  for (auto &[Serial, E] : Order_) {
    if (E->InGroup && E->Group == Group && (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      QueueNotify(E);
    }
  }
}

EFI_STATUS EventManager::SignalEvent(EFI_EVENT Value)
{
  Event *E = Find(Value);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A signal that is still pending is not counted twice.
  if (E->SignalCount == 0) {
    E->SignalCount++;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      if (E->InGroup) {
        // Signalling one member of a group signals all of them.
        QueueGroup(E->Group);
      } else {
        QueueNotify(E);
      }
    }
  }
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

void EventManager::SignalGroup(const EFI_GUID &Group)
{
  QueueGroup(Group);
  DispatchAbove(CurrentTpl_);
}

EFI_STATUS EventManager::CheckEvent(EFI_EVENT Value)
{
  Event *E = Find(Value);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (E->SignalCount == 0 && (E->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait notify is how a waiter polls the event's source; it may
    // signal the event.  It runs at once unless the TPL is too high.
    QueueNotify(E);
    DispatchAbove(CurrentTpl_);
    E = Find(Value);  // the notify may have closed it
    if (E == nullptr) {
      return EFI_NOT_READY;
    }
  }
  if (E->SignalCount != 0) {
    E->SignalCount = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventManager::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *List, UINTN *Index)
{
  if (CurrentTpl_ != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  if (NumberOfEvents == 0 || List == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Start = Clock_.Now();
  for (;;) {
    for (UINTN Which = 0; Which < NumberOfEvents; Which++) {
      EFI_STATUS Status = CheckEvent(List[Which]);
      if (Status != EFI_NOT_READY) {
        *Index = Which;
        return Status;
      }
    }
    // Idle: time jumps to the next deadline on the clock.  With none left
    // (or only ones past the wait limit) nothing can signal the events any
    // more, and waiting would never end.
    uint64_t Next = Clock_.NextDeadline();
    if (Next == UINT64_MAX || (Next > Start && Next - Start > WaitLimitNs_)) {
      return EFI_NOT_READY;
    }
    uint64_t Now = Clock_.Now();
    Clock_.Advance(Next > Now ? Next - Now : 0);
  }
}

EFI_STATUS EventManager::CloseEvent(EFI_EVENT Value)
{
  Event *E = Find(Value);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CancelTimer(E);
  Unqueue(E);
  Order_.erase(E->Serial);
  Events_.erase(Value);
  if (CloseHook_) {
    CloseHook_(Value);
  }
  return EFI_SUCCESS;
}

}  // namespace Dxe
