// Event creation, TPL and notify dispatch order, event groups, CheckEvent
// and WaitForEvent.
#include "EventManager.h"

#include <Guid/EventGroup.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Dxe::Test {
namespace {

using Log = std::vector<std::string>;

// Context for one event's notify: the settings say what the notify should do when it runs, and the
// counters record what it saw. A test changes the settings after creating the event, which works
// because the event holds a pointer to this object.
struct Notifier {
  std::string Name;
  Log *Calls = nullptr;
  EventManager *Events = nullptr;
  EFI_EVENT Chain = nullptr;  // signalled from inside the notify
  // Closes the event from within its own notify.
  bool CloseSelf = false;
  int SignalOnCall = 0;       // wait notifies: signal the event on this call
  int CallCount = 0;
  // Level during the latest call; earlier values are overwritten.
  EFI_TPL SeenTpl = 0;
};

// Serves every event that has a notify here; the context alone tells them apart. With a Chain set
// it logs a begin and an end entry around the signal, so a notify that runs nested shows up
// between the two and a deferred one after them.
VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context)
{
  auto *N = static_cast<Notifier *>(Context);
  N->CallCount++;
  N->SeenTpl = N->Events->CurrentTpl();
  if (N->Chain == nullptr) {
    N->Calls->push_back(N->Name);
  } else {
    N->Calls->push_back(N->Name + "-begin");
    N->Events->SignalEvent(N->Chain);
    N->Calls->push_back(N->Name + "-end");
  }
  // CallCount has already been raised for this call, so a SignalOnCall of 3 fires during the third
  // call. Zero turns this off.
  if (N->SignalOnCall != 0 && N->CallCount == N->SignalOnCall) {
    N->Events->SignalEvent(Event);
  }
  // Closing comes last because the steps above may still use the event. The notifier itself
  // belongs to the fixture and outlives the event.
  if (N->CloseSelf) {
    N->Events->CloseEvent(Event);
  }
}

inline EFI_GUID gTestGroupGuid = {0x6F1C0E52, 0x7A7B, 0x4C1D, {0x8E, 0x2B, 0x41, 0x0A, 0x5D, 0x93, 0x11, 0x77}};

// Runs an event manager on a virtual clock and collects the notify calls in one list, in the order
// they happen.
class EventTest : public ::testing::Test {
 protected:
  // Adds one notifier per call, so Of(n) belongs to the n-th Make counted from zero. Events
  // created directly through Events take no index.
  EFI_EVENT Make(UINT32 Type, EFI_TPL Tpl, const std::string &Name, const EFI_GUID *Group = nullptr)
  {
    Notifiers.push_back(std::make_unique<Notifier>(Notifier{Name, &Calls, &Events}));
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Events.CreateEventEx(Type, Tpl, &Notify, Notifiers.back().get(), Group, &Event), EFI_SUCCESS);
    return Event;
  }
  Notifier &Of(size_t Index) { return *Notifiers[Index]; }

  Machine::VirtualClock Clock;
  // Takes Clock in its initialiser, so Clock has to be declared first.
  EventManager Events{Clock};
  Log Calls;
  // Held by pointer because the events keep raw context addresses, which must survive the growth
  // of the vector.
  std::vector<std::unique_ptr<Notifier>> Notifiers;
};

// All cases share one set of events, so each case has to leave nothing queued and the level back
// at application.
TEST_F(EventTest, NotifyOrderFollowsTheTpl)
{
  std::vector<EFI_EVENT> E = {
      Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb1"),
      Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb2"),
      Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "n1"),
      Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "g1", &gTestGroupGuid),
      Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "g2", &gTestGroupGuid),
      Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "down"),
      Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "up"),
  };
  // Index 5 is "down", which runs at notify level and signals cb1 at callback level. Index 6 is
  // "up", which runs at callback level and signals n1 at notify level.
  Of(5).Chain = E[0];  // a notify signalling a lower level
  Of(6).Chain = E[2];  // a notify signalling a higher level

  enum Op { Raise, Signal, Restore };
  struct Step {
    Op What;
    UINTN Value;  // TPL, or index of the event
  };
  struct Case {
    const char *Name;
    std::vector<Step> Steps;
    Log Expected;
  };
  // In the part-way case, cb1 and n1 queue up at high level. Restoring to callback runs n1 only,
  // since cb1 is at that level and not above it. cb2 then joins behind cb1, and the restore to
  // application runs both, giving n1, cb1, cb2.
  const Case Cases[] = {
      {"signal at application level runs at once", {{Signal, 0}}, {"cb1"}},
      {"raised to notify: all wait, then by TPL and first in first out",
       {{Raise, TPL_NOTIFY}, {Signal, 0}, {Signal, 1}, {Signal, 2}, {Restore, TPL_APPLICATION}},
       {"n1", "cb1", "cb2"}},
      {"raised to callback: a notify-level event still runs at once",
       {{Raise, TPL_CALLBACK}, {Signal, 0}, {Signal, 2}, {Restore, TPL_APPLICATION}},
       {"n1", "cb1"}},
      {"signal order, not creation order, within a level",
       {{Raise, TPL_NOTIFY}, {Signal, 1}, {Signal, 0}, {Restore, TPL_APPLICATION}},
       {"cb2", "cb1"}},
      {"a pending signal is not counted twice",
       {{Raise, TPL_NOTIFY}, {Signal, 0}, {Signal, 0}, {Restore, TPL_APPLICATION}},
       {"cb1"}},
      {"restoring part way runs only what is above",
       {{Raise, TPL_HIGH_LEVEL}, {Signal, 0}, {Signal, 2}, {Restore, TPL_CALLBACK}, {Signal, 1},
        {Restore, TPL_APPLICATION}},
       {"n1", "cb1", "cb2"}},
      {"one member of a group signals all, by TPL", {{Signal, 3}}, {"g2", "g1"}},
      {"a lower-level signal from a notify waits for it to return", {{Signal, 5}}, {"down-begin", "down-end", "cb1"}},
      {"a higher-level signal from a notify runs inside it", {{Signal, 6}}, {"up-begin", "n1", "up-end"}},
      {"nothing runs while raised", {{Raise, TPL_CALLBACK}, {Signal, 1}}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Calls.clear();
    for (const Step &S : C.Steps) {
      switch (S.What) {
        case Raise:
          Events.RaiseTpl(S.Value);
          break;
        case Signal:
          ASSERT_EQ(Events.SignalEvent(E[S.Value]), EFI_SUCCESS);
          break;
        case Restore:
          Events.RestoreTpl(S.Value);
          break;
      }
    }
    // Compared before the restore below, because the last case expects its signal to be still
    // waiting.
    EXPECT_EQ(Calls, C.Expected);
    // Drains what a case left queued; the last one leaves cb2. The entry this adds to Calls is
    // cleared at the start of a next case.
    Events.RestoreTpl(TPL_APPLICATION);
    EXPECT_EQ(Events.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  }
  // A notify runs at its own level.
  Events.SignalEvent(E[0]);
  EXPECT_EQ(Of(0).SeenTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  // RaiseTpl answers with the level that was in force before the call: application here, then
  // notify on the next line.
  EXPECT_EQ(Events.RaiseTpl(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(Events.RaiseTpl(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_NOTIFY));  // never lowers
  EXPECT_EQ(Events.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  Events.RestoreTpl(TPL_APPLICATION);
}

// Runs valid and invalid combinations of type, level, function and group through creation and
// compares the status.
TEST_F(EventTest, CreateChecksItsArguments)
{
  struct Case {
    const char *Name;
    UINT32 Type;
    EFI_TPL Tpl;
    // Chooses between Notify and a null function; the context is passed either way.
    bool WithNotify;
    const EFI_GUID *Group;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"plain event", 0, 0, false, nullptr, EFI_SUCCESS},
      {"timer without notify", EVT_TIMER, 0, false, nullptr, EFI_SUCCESS},
      {"timer with wait notify", EVT_TIMER | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr, EFI_SUCCESS},
      {"runtime signal event", EVT_RUNTIME | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
      {"exit boot services type", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
      {"group with signal type", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, &gTestGroupGuid, EFI_SUCCESS},
      {"group with exit boot services type", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, &gTestGroupGuid,
       EFI_INVALID_PARAMETER},
      {"wait and signal at once", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, nullptr,
       EFI_INVALID_PARAMETER},
      {"unknown type bit", 0x00000400, 0, false, nullptr, EFI_INVALID_PARAMETER},
      {"notify without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr, EFI_INVALID_PARAMETER},
      {"notify at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr, EFI_INVALID_PARAMETER},
      {"notify at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr, EFI_INVALID_PARAMETER},
  };
  // One notifier can serve all cases because none of these events is ever signalled.
  Notifier N{"n", &Calls, &Events};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Events.CreateEventEx(C.Type, C.Tpl, C.WithNotify ? &Notify : nullptr, &N, C.Group, &Event), C.Status);
    if (C.Status == EFI_SUCCESS) {
      // Only successful creations are closed, so the final count of zero also shows that a refused
      // creation leaves no event behind.
      EXPECT_EQ(Events.CloseEvent(Event), EFI_SUCCESS);
    }
  }
  // The last argument is where the new event would be stored, so null is refused even for an
  // otherwise valid plain event.
  EXPECT_EQ(Events.CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Events.EventCount(), 0u);
}

// The first event is given no group GUID, yet signalling the group must reach it through its type.
// The third has the same type and level as the second but no group, and must stay silent.
TEST_F(EventTest, ExitBootServicesTypeJoinsItsGroup)
{
  Make(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, "legacy-type");
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "group-member", &gEfiEventExitBootServicesGuid);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "bystander");
  Events.SignalGroup(gEfiEventExitBootServicesGuid);
  EXPECT_EQ(Calls, (Log{"legacy-type", "group-member"}));
}

TEST_F(EventTest, CheckAndWait)
{
  EFI_EVENT Plain = nullptr;
  ASSERT_EQ(Events.CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(Events.CheckEvent(Plain), EFI_NOT_READY);
  ASSERT_EQ(Events.SignalEvent(Plain), EFI_SUCCESS);
  // Checking consumes the signal.
  EXPECT_EQ(Events.CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Events.CheckEvent(Plain), EFI_NOT_READY);

  // A wait notify polls at each check and signals on its third call.
  EFI_EVENT Polled = Make(EVT_NOTIFY_WAIT, TPL_NOTIFY, "poll");
  // Index 0 is "poll", since Plain was created without Make.
  Of(0).SignalOnCall = 3;
  EXPECT_EQ(Events.CheckEvent(Polled), EFI_NOT_READY);
  EXPECT_EQ(Events.CheckEvent(Polled), EFI_NOT_READY);
  // The signal raised inside this call's own notify is seen by the same check, with no fourth
  // check needed.
  EXPECT_EQ(Events.CheckEvent(Polled), EFI_SUCCESS);
  // Exactly one notify call per check.
  EXPECT_EQ(Of(0).CallCount, 3);

  // Waiting on a signal event is refused, and the index tells which one.
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "sig");
  EXPECT_EQ(Events.CheckEvent(Signal), EFI_INVALID_PARAMETER);
  EFI_EVENT List[] = {Plain, Signal};
  // 99 is no valid index for this list, so reading 1 afterwards proves that the call wrote it.
  UINTN Index = 99;
  // Plain at index 0 is valid but not signalled, so the wait passes over it and fails on index 1.
  EXPECT_EQ(Events.WaitForEvent(2, List, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);

  // Nothing on the clock: nothing can ever signal Plain.
  EXPECT_EQ(Events.WaitForEvent(1, List, &Index), EFI_NOT_READY);

  // A pending signal is found without waiting.
  Events.SignalEvent(Plain);
  Index = 99;
  EXPECT_EQ(Events.WaitForEvent(1, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);

  // Only at application level.
  Events.RaiseTpl(TPL_CALLBACK);
  // The level is the only obstacle here: the list and count are those accepted above.
  EXPECT_EQ(Events.WaitForEvent(1, List, &Index), EFI_UNSUPPORTED);
  Events.RestoreTpl(TPL_APPLICATION);
  EXPECT_EQ(Events.WaitForEvent(0, List, &Index), EFI_INVALID_PARAMETER);
}

// The clock never runs out of deadlines in this test, so only the wait limit can end the wait.
TEST_F(EventTest, WaitGivesUpOnDeadlinesThatSignalNothing)
{
  // A device timer ticking forever on the clock must not hold the wait.
  std::function<void(uint64_t)> Tick = [&](uint64_t Now) { Clock.At(Now + 1000000, Tick); };
  // Times are in nanoseconds: the first tick is at 1 ms, and each tick books the next one 1 ms
  // later.
  Clock.At(1000000, Tick);
  Events.SetWaitLimit(50000000);  // 50 ms
  EFI_EVENT Plain = nullptr;
  ASSERT_EQ(Events.CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  UINTN Index = 0;
  EXPECT_EQ(Events.WaitForEvent(1, &Plain, &Index), EFI_NOT_READY);
  // The bounds allow one tick either side of the 50 ms limit, so 49 to 51 ms. The lower bound
  // catches a wait that gives up too early.
  EXPECT_LE(Clock.Now(), 51000000u);
  EXPECT_GE(Clock.Now(), 49000000u);
}

// Covers closing an event from its own notify, closing it while its notify is queued, and using it
// after it is closed.
TEST_F(EventTest, CloseRules)
{
  std::vector<EFI_EVENT> Closed;
  // The hook keeps a reference to Closed, which therefore has to live as long as closes can happen
  // in this test.
  Events.SetCloseHook([&](EFI_EVENT Event) { Closed.push_back(Event); });
  // A notify that closes its own event, while another is queued behind it.
  EFI_EVENT Once = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "once");
  EFI_EVENT After = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "after");
  Of(0).CloseSelf = true;
  // Raising first puts both notifies in the queue, so the close happens while the queue is being
  // worked through.
  Events.RaiseTpl(TPL_NOTIFY);
  Events.SignalEvent(Once);
  Events.SignalEvent(After);
  Events.RestoreTpl(TPL_APPLICATION);
  EXPECT_EQ(Calls, (Log{"once", "after"}));
  // One entry means the hook ran once for the closed event and not for the other.
  EXPECT_EQ(Closed, (std::vector<EFI_EVENT>{Once}));
  // The old handle value must be recognised as gone, not followed.
  EXPECT_EQ(Events.SignalEvent(Once), EFI_INVALID_PARAMETER);

  // A queued notify of a closed event never runs.
  Calls.clear();
  // Raised again so that the notify is still waiting when its event is closed.
  Events.RaiseTpl(TPL_NOTIFY);
  Events.SignalEvent(After);
  EXPECT_EQ(Events.CloseEvent(After), EFI_SUCCESS);
  Events.RestoreTpl(TPL_APPLICATION);
  EXPECT_TRUE(Calls.empty());
  // A second close is refused in the same way as a signal after the close.
  EXPECT_EQ(Events.CloseEvent(After), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Dxe::Test
