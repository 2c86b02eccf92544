// The one clock of the simulated machine, in nanoseconds since power-on.
//
// Nothing in the simulation sleeps: a stall advances the clock, and the PM
// timer, RTC, event timers and periodic SMIs derive their state from it.
// Listeners run when the clock passes the deadline they asked for.
//
// A machine whose devices run in real time (QEMU's models, whose clock
// cannot be held) switches the clock to follow the host's monotonic clock
// (FollowHost): from then on Now() is the host time elapsed since the
// switch plus the virtual time reached before it, and Advance waits in
// real time for the time it asks for, running deadlines as they pass, so
// that a stall, an event timer and a device's own timer agree.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace Machine {

class VirtualClock {
 public:
  using Callback = std::function<void(uint64_t Now)>;

  uint64_t Now() const
  {
    if (!FollowsHost_.load(std::memory_order_acquire)) {
      return Now_.load(std::memory_order_acquire);
    }
    return HostNow();
  }

  // Moves time forward by Nanoseconds and runs every deadline passed, in
  // deadline order, each with the clock set to its own deadline.  When
  // following the host: waits until the host clock has moved on by
  // Nanoseconds, running each deadline once the host clock passes it (with
  // the host time then); deadlines already passed run at once.
  void Advance(uint64_t Nanoseconds);

  // Runs Fn once when the clock reaches Deadline.  Returns an id for Cancel.
  uint64_t At(uint64_t Deadline, Callback Fn);
  void Cancel(uint64_t Id);

  // The earliest pending deadline, or UINT64_MAX when none is pending.
  uint64_t NextDeadline() const;

  // From now on the clock follows the host's monotonic clock, continuing
  // from the time it shows.  There is no way back; a second call changes
  // nothing.
  void FollowHost();
  bool FollowsHost() const { return FollowsHost_.load(std::memory_order_acquire); }

 private:
  using HostClock = std::chrono::steady_clock;

  uint64_t HostNow() const;
  void AdvanceWithHost(uint64_t Nanoseconds);

  std::atomic<uint64_t> Now_{0};
  mutable std::recursive_mutex Lock_;
  // deadline -> (id, callback); a multimap keeps the order of equal deadlines.
  std::multimap<uint64_t, std::pair<uint64_t, Callback>> Pending_;
  uint64_t NextId_ = 1;
  // Set once, before FollowsHost_ is (release), never changed after.
  std::atomic<bool> FollowsHost_{false};
  HostClock::time_point HostStart_{};
  uint64_t HostOrigin_ = 0;
};

}  // namespace Machine
