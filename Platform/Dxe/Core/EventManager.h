// Events, event groups, timers on the virtual clock and the task priority
// level.
//
// A notify function runs when the TPL drops below its own: signalling an
// event (or a timer expiring) queues its notify at its TPL, and the queue
// is emptied, highest TPL first and first in, first out within a TPL, as
// soon as the current TPL is lower.  While a notify runs, the TPL is the
// notify's.
//
// Timers live on Machine::VirtualClock: a timer is a deadline on the
// clock, and it expires when something advances the clock past it (Stall,
// WaitForEvent, another device model).  Nothing sleeps.  Like the rest of
// the boot services, the events run on the boot processor only.
#pragma once

#include "VirtualClock.h"

#include <Uefi/Uefi.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace Dxe {

class EventManager {
 public:
  // A timer due "at the next tick" (a trigger time of 0) fires this long
  // after it was set; a periodic timer of 0 fires every tick.
  static constexpr uint64_t TimerTickNs = 1000000;  // 1 ms
  // WaitForEvent gives up (EFI_NOT_READY) after this much virtual time
  // without one of its events being signalled: clock deadlines that never
  // signal anything (a periodic device timer) must not keep it waiting
  // forever.
  static constexpr uint64_t DefaultWaitLimitNs = 600ull * 1000000000ull;

  explicit EventManager(Machine::VirtualClock &Clock);
  ~EventManager();
  EventManager(const EventManager &) = delete;
  EventManager &operator=(const EventManager &) = delete;

  // Runs for each event as it is closed (the protocol database drops the
  // event's notify registrations).
  void SetCloseHook(std::function<void(EFI_EVENT Event)> Hook) { CloseHook_ = std::move(Hook); }
  void SetWaitLimit(uint64_t Nanoseconds) { WaitLimitNs_ = Nanoseconds; }

  // Events.cpp
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                         EFI_EVENT *Event);
  EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                           const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  // Queues the notify of every notify-signal event of the group, as
  // signalling one of its members would.
  void SignalGroup(const EFI_GUID &Group);
  bool IsEvent(EFI_EVENT Event) const { return Events_.count(Event) != 0; }
  size_t EventCount() const { return Events_.size(); }

  // Timers.cpp: TriggerTime in units of 100 ns.
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // Takes every timer off the clock (boot services end).
  void CancelAllTimers();

  // Tpl.cpp
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }

  Machine::VirtualClock &Clock() { return Clock_; }

 private:
  struct Event {
    uint64_t Serial;  // creation order; also tells a reused address apart
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    VOID *NotifyContext;
    bool InGroup;
    EFI_GUID Group;
    UINT32 SignalCount;
    bool Queued;
    uint64_t TimerId;        // clock deadline id, 0 when no timer is set
    uint64_t TimerDeadline;  // ns
    uint64_t TimerPeriod;    // ns, 0 for a one-shot timer
  };

  Event *Find(EFI_EVENT Value) const;
  // Puts the event's notify last in the queue of its TPL.
  void QueueNotify(Event *E);
  void Unqueue(Event *E);
  // Runs the queued notifies of every TPL above Tpl.
  void DispatchAbove(EFI_TPL Tpl);
  void QueueGroup(const EFI_GUID &Group);
  void ArmTimer(Event *E, uint64_t Deadline);
  void CancelTimer(Event *E);
  void TimerExpired(Event *E, uint64_t Serial);

  static constexpr size_t TplLevels = TPL_HIGH_LEVEL + 1;

  Machine::VirtualClock &Clock_;
  std::function<void(EFI_EVENT)> CloseHook_;
  uint64_t WaitLimitNs_ = DefaultWaitLimitNs;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;
  std::array<std::deque<Event *>, TplLevels> Queues_;
  std::unordered_map<EFI_EVENT, std::unique_ptr<Event>> Events_;
  std::map<uint64_t, Event *> Order_;
  uint64_t NextSerial_ = 1;
};

}  // namespace Dxe
