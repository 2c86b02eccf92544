#include "VirtualClock.h"

#include <algorithm>
#include <thread>

namespace Machine {

namespace {

// A wait on the host clock sleeps at most this long at a time, so that a
// deadline another thread adds meanwhile runs at most this late.
constexpr uint64_t MaxHostSleepNs = 1000000;

}  // namespace

void VirtualClock::Advance(uint64_t Nanoseconds)
{
  if (FollowsHost()) {
    AdvanceWithHost(Nanoseconds);
    return;
  }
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

uint64_t VirtualClock::HostNow() const
{
  auto Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(HostClock::now() - HostStart_).count();
  return HostOrigin_ + static_cast<uint64_t>(std::max<int64_t>(Elapsed, 0));
}

void VirtualClock::FollowHost()
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (FollowsHost_.load()) {
    return;
  }
  HostOrigin_ = Now_.load();
  HostStart_ = HostClock::now();
  FollowsHost_.store(true, std::memory_order_release);
}

void VirtualClock::AdvanceWithHost(uint64_t Nanoseconds)
{
  uint64_t Start = HostNow();
  uint64_t Target = Nanoseconds > UINT64_MAX - Start ? UINT64_MAX : Start + Nanoseconds;
  std::unique_lock<std::recursive_mutex> Guard(Lock_);
  for (;;) {
    uint64_t Now = HostNow();
    auto First = Pending_.begin();
    if (First != Pending_.end() && First->first <= Now) {
      Callback Fn = std::move(First->second.second);
      Pending_.erase(First);
      // A callback may schedule further deadlines or wait itself.
      Fn(Now);
      continue;
    }
    if (Now >= Target) {
      break;
    }
    uint64_t Wake = First != Pending_.end() ? std::min(Target, First->first) : Target;
    // Other threads may add or cancel deadlines while this one sleeps.
    Guard.unlock();
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(Wake - Now, MaxHostSleepNs)));
    Guard.lock();
  }
}

uint64_t VirtualClock::NextDeadline() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Pending_.empty() ? UINT64_MAX : Pending_.begin()->first;
}

}  // namespace Machine
