// The task priority level and the queues of notify functions waiting for it
// to drop.
#include "EventManager.h"

#include <algorithm>

namespace Dxe {

void EventManager::QueueNotify(Event *E)
{
  // Queued again, it goes to the back of its level.
  Unqueue(E);
  Queues_[E->NotifyTpl].push_back(E);
  E->Queued = true;
}

void EventManager::Unqueue(Event *E)
{
  if (!E->Queued) {
    return;
  }
  auto &Queue = Queues_[E->NotifyTpl];
  Queue.erase(std::remove(Queue.begin(), Queue.end(), E), Queue.end());
  E->Queued = false;
}

void EventManager::DispatchAbove(EFI_TPL Tpl)
{
  for (;;) {
    // The highest level with work that is above Tpl.
    EFI_TPL Level = TplLevels - 1;
    while (Level > Tpl && Queues_[Level].empty()) {
      Level--;
    }
    if (Level <= Tpl) {
      break;
    }
    // The notify runs at its own level, so that what it signals at the
    // same level or below waits until it returns.
    CurrentTpl_ = Level;
    Event *E = Queues_[Level].front();
    Queues_[Level].pop_front();
    E->Queued = false;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      E->SignalCount = 0;
    }
    // The notify may close its own event: nothing of E is touched after.
    E->NotifyFunction(E, E->NotifyContext);
  }
  CurrentTpl_ = Tpl;
}

EFI_TPL EventManager::RaiseTpl(EFI_TPL NewTpl)
{
  EFI_TPL Old = CurrentTpl_;
  // Raising never lowers, and nothing is above the high level.
  CurrentTpl_ = std::clamp<EFI_TPL>(NewTpl, Old, TPL_HIGH_LEVEL);
  return Old;
}

void EventManager::RestoreTpl(EFI_TPL OldTpl)
{
  if (OldTpl >= CurrentTpl_) {
    // Restoring upwards is a caller's mistake; the level stays as it is
    // asked and nothing runs.
    CurrentTpl_ = std::min<EFI_TPL>(OldTpl, TPL_HIGH_LEVEL);
    return;
  }
  // Run everything queued above the level restored to, then drop to it.
  DispatchAbove(OldTpl);
}

}  // namespace Dxe
