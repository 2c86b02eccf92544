// Timer events on the virtual clock.
#include "EventManager.h"

namespace Dxe {

namespace {

constexpr uint64_t NsPer100Ns = 100;

// Deadline Now + Delay, kept below the clock's "never" value.
uint64_t DeadlineAfter(uint64_t Now, uint64_t Delay)
{
  return Delay >= UINT64_MAX - 1 - Now ? UINT64_MAX - 1 : Now + Delay;
}

}  // namespace

EFI_STATUS EventManager::SetTimer(EFI_EVENT Value, EFI_TIMER_DELAY Type, UINT64 TriggerTime)
{
  Event *E = Find(Value);
  if (E == nullptr || (E->Type & EVT_TIMER) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type != TimerCancel && Type != TimerPeriodic && Type != TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  // Setting a timer replaces whatever was set before.
  CancelTimer(E);
  if (Type == TimerCancel) {
    return EFI_SUCCESS;
  }
  uint64_t Delay = TriggerTime > UINT64_MAX / NsPer100Ns ? UINT64_MAX : TriggerTime * NsPer100Ns;
  if (Delay == 0) {
    Delay = TimerTickNs;
  }
  E->TimerPeriod = Type == TimerPeriodic ? Delay : 0;
  ArmTimer(E, DeadlineAfter(Clock_.Now(), Delay));
  return EFI_SUCCESS;
}

void EventManager::ArmTimer(Event *E, uint64_t Deadline)
{
  uint64_t Serial = E->Serial;
  E->TimerDeadline = Deadline;
  E->TimerId = Clock_.At(Deadline, [this, E, Serial](uint64_t) { TimerExpired(E, Serial); });
}

void EventManager::CancelTimer(Event *E)
{
  if (E->TimerId != 0) {
    Clock_.Cancel(E->TimerId);
    E->TimerId = 0;
  }
}

void EventManager::CancelAllTimers()
{
  for (auto &[Serial, E] : Order_) {
    CancelTimer(E);
  }
}

void EventManager::TimerExpired(Event *E, uint64_t Serial)
{
  // The event may have been closed (and its address reused) meanwhile.
  auto It = Order_.find(Serial);
  if (It == Order_.end() || It->second != E) {
    return;
  }
  E->TimerId = 0;
  // A periodic timer is due again one period after its last deadline, not
  // after the moment it was noticed, so it does not drift.  It is re-armed
  // before the signal so that a notify cancelling it cancels the next one.
  // At the end of the clock's range there is no next period.
  if (E->TimerPeriod != 0) {
    uint64_t Next = DeadlineAfter(E->TimerDeadline, E->TimerPeriod);
    if (Next > E->TimerDeadline) {
      ArmTimer(E, Next);
    }
  }
  // At a raised TPL the notify is only queued; it runs once the TPL drops.
  SignalEvent(E);
}

}  // namespace Dxe
