// Timer events on the virtual clock.
#include "EventManager.h"

#include <gtest/gtest.h>

#include <vector>

namespace Dxe::Test {
namespace {

constexpr uint64_t Ms = 1000000;       // ns
constexpr UINT64 Ms100ns = 10000;      // 1 ms in the 100 ns units of SetTimer

struct Fired {
  Machine::VirtualClock *Clock;
  EventManager *Events;
  std::vector<uint64_t> At;  // clock readings at each notify
  bool CancelOnFirst = false;
};

VOID EFIAPI RecordTime(EFI_EVENT Event, VOID *Context)
{
  auto *F = static_cast<Fired *>(Context);
  F->At.push_back(F->Clock->Now());
  if (F->CancelOnFirst) {
    F->Events->SetTimer(Event, TimerCancel, 0);
  }
}

class TimerTest : public ::testing::Test {
 protected:
  EFI_EVENT Timer(EFI_TPL Tpl = TPL_CALLBACK)
  {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Events.CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, Tpl, &RecordTime, &Record, &Event), EFI_SUCCESS);
    return Event;
  }

  Machine::VirtualClock Clock;
  EventManager Events{Clock};
  Fired Record{&Clock, &Events, {}};
};

TEST_F(TimerTest, RelativeFiresOnceAtItsDeadline)
{
  EFI_EVENT Event = Timer();
  Clock.Advance(3 * Ms);
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, 5 * Ms100ns), EFI_SUCCESS);
  Clock.Advance(4 * Ms);
  EXPECT_TRUE(Record.At.empty());
  Clock.Advance(10 * Ms);
  EXPECT_EQ(Record.At, (std::vector<uint64_t>{8 * Ms}));
}

TEST_F(TimerTest, PeriodicKeepsItsPaceAndCancelStopsIt)
{
  EFI_EVENT Event = Timer();
  ASSERT_EQ(Events.SetTimer(Event, TimerPeriodic, 2 * Ms100ns), EFI_SUCCESS);
  Clock.Advance(7 * Ms);  // one long stall passes several deadlines
  EXPECT_EQ(Record.At, (std::vector<uint64_t>{2 * Ms, 4 * Ms, 6 * Ms}));
  ASSERT_EQ(Events.SetTimer(Event, TimerCancel, 0), EFI_SUCCESS);
  Clock.Advance(10 * Ms);
  EXPECT_EQ(Record.At.size(), 3u);
  EXPECT_EQ(Clock.NextDeadline(), UINT64_MAX);

  // Setting again replaces the earlier setting.
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, 1 * Ms100ns), EFI_SUCCESS);
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, 3 * Ms100ns), EFI_SUCCESS);
  Clock.Advance(5 * Ms);
  EXPECT_EQ(Record.At.back(), 20 * Ms);
  EXPECT_EQ(Record.At.size(), 4u);

  // A notify may cancel its own periodic timer.
  Record.CancelOnFirst = true;
  ASSERT_EQ(Events.SetTimer(Event, TimerPeriodic, 1 * Ms100ns), EFI_SUCCESS);
  Clock.Advance(5 * Ms);
  EXPECT_EQ(Record.At.size(), 5u);
}

TEST_F(TimerTest, ExpiryAtARaisedTplIsQueued)
{
  EFI_EVENT Event = Timer(TPL_CALLBACK);
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, 1 * Ms100ns), EFI_SUCCESS);
  EFI_TPL Old = Events.RaiseTpl(TPL_NOTIFY);
  Clock.Advance(2 * Ms);
  EXPECT_TRUE(Record.At.empty());
  Clock.Advance(1 * Ms);
  Events.RestoreTpl(Old);
  // It runs when the TPL drops, not when the deadline passed.
  EXPECT_EQ(Record.At, (std::vector<uint64_t>{3 * Ms}));
}

TEST_F(TimerTest, ZeroMeansTheNextTickAndWaitJumpsToTheDeadline)
{
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Events.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, 0), EFI_SUCCESS);
  UINTN Index = 9;
  ASSERT_EQ(Events.WaitForEvent(1, &Event, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(Clock.Now(), EventManager::TimerTickNs);

  // A long wait costs nothing: the clock jumps straight to the deadline.
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, 30ull * 1000 * Ms100ns), EFI_SUCCESS);  // 30 s
  ASSERT_EQ(Events.WaitForEvent(1, &Event, &Index), EFI_SUCCESS);
  EXPECT_EQ(Clock.Now(), EventManager::TimerTickNs + 30000 * Ms);
}

TEST_F(TimerTest, TimersGoWithTheirEvents)
{
  EFI_EVENT Plain = nullptr;
  ASSERT_EQ(Events.CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(Events.SetTimer(Plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EFI_EVENT Event = Timer();
  EXPECT_EQ(Events.SetTimer(Event, static_cast<EFI_TIMER_DELAY>(7), 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Events.SetTimer(Event, TimerPeriodic, 1), EFI_SUCCESS);
  ASSERT_EQ(Events.CloseEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Clock.NextDeadline(), UINT64_MAX);

  // A huge trigger time does not wrap around into the past.
  Event = Timer();
  ASSERT_EQ(Events.SetTimer(Event, TimerRelative, UINT64_MAX), EFI_SUCCESS);
  Clock.Advance(1000 * Ms);
  EXPECT_TRUE(Record.At.empty());

  // A periodic timer that reaches the end of the clock's range stops
  // there rather than firing at the same instant forever.
  Events.CloseEvent(Event);
  Clock.Advance(UINT64_MAX - 1000 - Clock.Now());
  Event = Timer();
  ASSERT_EQ(Events.SetTimer(Event, TimerPeriodic, 10), EFI_SUCCESS);  // 1 us
  Clock.Advance(1000);
  EXPECT_EQ(Record.At.size(), 1u);

  // A core that goes away takes its timers off the clock.
  {
    EventManager Other(Clock);
    EFI_EVENT Left = nullptr;
    ASSERT_EQ(Other.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Left), EFI_SUCCESS);
    ASSERT_EQ(Other.SetTimer(Left, TimerPeriodic, 5), EFI_SUCCESS);
  }
  Events.CloseEvent(Event);
  EXPECT_EQ(Clock.NextDeadline(), UINT64_MAX);
}

}  // namespace
}  // namespace Dxe::Test
