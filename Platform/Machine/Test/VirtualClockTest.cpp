// The clock when it follows the host (machines whose devices run in real
// time): time moves by itself, Advance waits at least what it asks for,
// and deadlines run in order, never before their time.  Only lower bounds
// on time are checked; how long anything takes is not.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VirtualClock.h"

namespace {

using Machine::VirtualClock;

constexpr uint64_t Ms = 1000000;

TEST(VirtualClockFollowingTheHost, ContinuesFromTheVirtualTimeAndAdvanceWaits)
{
  VirtualClock Clock;
  Clock.Advance(5 * Ms);
  EXPECT_FALSE(Clock.FollowsHost());
  Clock.FollowHost();
  Clock.FollowHost();  // a second switch does not restart the count
  EXPECT_TRUE(Clock.FollowsHost());
  uint64_t Start = Clock.Now();
  EXPECT_GE(Start, 5 * Ms);

  // Time moves without anyone advancing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  uint64_t Later = Clock.Now();
  EXPECT_GE(Later, Start + 2 * Ms);

  Clock.Advance(3 * Ms);
  EXPECT_GE(Clock.Now(), Later + 3 * Ms);
  Clock.Advance(0);
}

TEST(VirtualClockFollowingTheHost, RunsDeadlinesInOrderOnceTheirTimeHasPassed)
{
  VirtualClock Clock;
  Clock.FollowHost();
  uint64_t Base = Clock.Now();
  struct Run {
    int Which;
    uint64_t At;
  };
  std::vector<Run> Seen;
  // Far enough that no wait below reaches it, however loaded the host.
  constexpr uint64_t Far = 600000 * Ms;
  Clock.At(Base + Far, [&](uint64_t Now) { Seen.push_back({9, Now}); });
  Clock.At(Base + 2 * Ms, [&](uint64_t Now) {
    Seen.push_back({1, Now});
    // A deadline a callback schedules for the time it runs at is due at
    // once: it runs within the same wait.
    Clock.At(Now, [&](uint64_t Later) { Seen.push_back({2, Later}); });
  });
  uint64_t Cancelled = Clock.At(Base + 1 * Ms, [&](uint64_t) { Seen.push_back({8, 0}); });
  Clock.Cancel(Cancelled);
  Clock.At(Base, [&](uint64_t Now) { Seen.push_back({0, Now}); });

  Clock.Advance(5 * Ms);
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Which, 0);
  EXPECT_EQ(Seen[1].Which, 1);
  EXPECT_GE(Seen[1].At, Base + 2 * Ms);
  EXPECT_EQ(Seen[2].Which, 2);
  EXPECT_GE(Seen[2].At, Seen[1].At);
  EXPECT_EQ(Clock.NextDeadline(), Base + Far);

  // A later wait runs what falls due meanwhile.
  uint64_t Next = Clock.Now() + 1 * Ms;
  Clock.At(Next, [&](uint64_t Now) { Seen.push_back({3, Now}); });
  Clock.Advance(2 * Ms);
  ASSERT_EQ(Seen.size(), 4u);
  EXPECT_EQ(Seen[3].Which, 3);
  EXPECT_GE(Seen[3].At, Next);
  EXPECT_EQ(Clock.NextDeadline(), Base + Far);
}

TEST(VirtualClockFollowingTheHost, ADeadlineAddedByAnotherThreadRunsInAWait)
{
  VirtualClock Clock;
  Clock.FollowHost();
  std::atomic<bool> Ran{false};
  uint64_t End = Clock.Now() + 20 * Ms;
  // Added while this thread waits with no deadline pending.
  std::thread Other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Clock.At(Clock.Now() + 1 * Ms, [&](uint64_t) { Ran = true; });
  });
  Clock.Advance(20 * Ms);
  EXPECT_GE(Clock.Now(), End);
  // A loaded host may start the other thread late: wait on, boundedly.
  for (int Round = 0; Round < 250 && !Ran; Round++) Clock.Advance(20 * Ms);
  Other.join();
  EXPECT_TRUE(Ran) << "the deadline passed during the waits";
}

}  // namespace
