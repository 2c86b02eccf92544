// The one clock of the simulated machine, in nanoseconds since power-on.
//
// Nothing in the simulation sleeps: a stall advances the clock, and the PM
// timer, RTC, event timers and periodic SMIs derive their state from it.
// Listeners run when the clock passes the deadline they asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace Machine {

class VirtualClock {
 public:
  using Callback = std::function<void(uint64_t Now)>;

  uint64_t Now() const { return Now_.load(std::memory_order_acquire); }

  // Moves time forward by Nanoseconds and runs every deadline passed, in
  // deadline order, each with the clock set to its own deadline.
  void Advance(uint64_t Nanoseconds);

  // Runs Fn once when the clock reaches Deadline.  Returns an id for Cancel.
  uint64_t At(uint64_t Deadline, Callback Fn);
  void Cancel(uint64_t Id);

  // The earliest pending deadline, or UINT64_MAX when none is pending.
  uint64_t NextDeadline() const;

 private:
  std::atomic<uint64_t> Now_{0};
  mutable std::recursive_mutex Lock_;
  // deadline -> (id, callback); a multimap keeps the order of equal deadlines.
  std::multimap<uint64_t, std::pair<uint64_t, Callback>> Pending_;
  uint64_t NextId_ = 1;
};

}  // namespace Machine
