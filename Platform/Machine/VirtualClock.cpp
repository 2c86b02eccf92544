#include "VirtualClock.h"

namespace Machine {

void VirtualClock::Advance(uint64_t Nanoseconds)
{
  std::unique_lock<std::recursive_mutex> Guard(Lock_);
  uint64_t Target = Now_.load() + Nanoseconds;
  for (;;) {
    auto First = Pending_.begin();
    if (First == Pending_.end() || First->first > Target) {
      break;
    }
    uint64_t Deadline = First->first;
    Callback Fn = std::move(First->second.second);
    Pending_.erase(First);
    if (Deadline > Now_.load()) {
      Now_.store(Deadline, std::memory_order_release);
    }
    // A callback may schedule further deadlines or advance time itself.
    Fn(Now_.load());
    if (Now_.load() > Target) {
      Target = Now_.load();
    }
  }
  Now_.store(Target, std::memory_order_release);
}

uint64_t VirtualClock::At(uint64_t Deadline, Callback Fn)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  uint64_t Id = NextId_++;
  Pending_.emplace(Deadline, std::make_pair(Id, std::move(Fn)));
  return Id;
}

void VirtualClock::Cancel(uint64_t Id)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  for (auto It = Pending_.begin(); It != Pending_.end(); ++It) {
    if (It->second.first == Id) {
      Pending_.erase(It);
      return;
    }
  }
}

uint64_t VirtualClock::NextDeadline() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Pending_.empty() ? UINT64_MAX : Pending_.begin()->first;
}

}  // namespace Machine
