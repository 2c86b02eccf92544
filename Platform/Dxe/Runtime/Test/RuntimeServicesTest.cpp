/*
 * Checks the runtime services against a virtual clock that moves only when a test advances it, so
 * expected times are exact. Each test gets a fresh clock and service object from the fixture. Some
 * tests call the methods directly; others first install the object into a zeroed service table and
 * call through its slots, as a driver would. Resets are seen either as a caught exception or, in
 * record mode, as a normal return with the request kept. The driver side of a reset is played by a
 * probe function, once linked in and once loaded as a shared library.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "RuntimeServices.h"

// Declared by hand with C linkage, so that the same unmangled name serves the linker here and
// dlsym below.
extern "C" UINT32 EFIAPI ResetProbeEntry(EFI_RUNTIME_SERVICES *Rt, UINT32 *Returns);

namespace {

// One second in the clock's nanoseconds.
constexpr uint64_t Second = 1000000000ULL;

// The defaults match what the services report for an unset zone: midnight, unspecified time zone,
// no daylight bits. Values are not checked, so invalid times can be built as well.
EFI_TIME Time(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour = 0, UINT8 Minute = 0, UINT8 Sec = 0,
              INT16 TimeZone = EFI_UNSPECIFIED_TIMEZONE, UINT8 Daylight = 0, UINT32 Nanosecond = 0)
{
  EFI_TIME T{};
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = Hour;
  T.Minute = Minute;
  T.Second = Sec;
  T.Nanosecond = Nanosecond;
  T.TimeZone = TimeZone;
  T.Daylight = Daylight;
  return T;
}

::testing::AssertionResult SameTime(const EFI_TIME &A, const EFI_TIME &B)
{
  // The comparison covers every byte, nanoseconds and pad fields included. It works because both
  // Time above and FromSeconds start from a zeroed structure.
  if (std::memcmp(&A, &B, sizeof(A)) == 0) {
    return ::testing::AssertionSuccess();
  }
  char Text[160];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02u %02u:%02u:%02u tz %d dl %u != %04u-%02u-%02u %02u:%02u:%02u tz %d dl %u",
                A.Year, A.Month, A.Day, A.Hour, A.Minute, A.Second, A.TimeZone, A.Daylight, B.Year, B.Month, B.Day,
                B.Hour, B.Minute, B.Second, B.TimeZone, B.Daylight);
  return ::testing::AssertionFailure() << Text;
}

class RuntimeServicesTest : public ::testing::Test {
 protected:
  // Runtime keeps a reference to Clock, so Clock is declared first: it is then built before
  // Runtime and destroyed after it.
  Machine::VirtualClock Clock;
  Dxe::RuntimeServices Runtime{Clock};
};

TEST_F(RuntimeServicesTest, WallClockRunsWithTheVirtualClock)
{
  EFI_TIME Now{};
  EFI_TIME_CAPABILITIES Capabilities{};
  ASSERT_EQ(Runtime.GetTime(&Now, &Capabilities), EFI_SUCCESS);
  EXPECT_TRUE(SameTime(Now, Time(2026, 1, 1)));
  EXPECT_EQ(Capabilities.Resolution, 1u);
  EXPECT_EQ(Capabilities.SetsToZero, FALSE);
  EXPECT_EQ(Runtime.GetTime(nullptr, &Capabilities), EFI_INVALID_PARAMETER);

  // The extra half second must not show: 90.5 seconds read as 00:01:30.
  Clock.Advance(90 * Second + Second / 2);
  ASSERT_EQ(Runtime.GetTime(&Now, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(SameTime(Now, Time(2026, 1, 1, 0, 1, 30)));

  // Across month, leap day and year boundaries, keeping zone and daylight.
  const struct {
    EFI_TIME Set;
    // In seconds. The last case adds 365 days, the whole of 1999, and then 3661 seconds, to land
    // on 2000-01-01 01:01:01.
    uint64_t Advance;
    EFI_TIME Expect;
  } Cases[] = {
      {Time(2027, 12, 31, 23, 59, 59), 1, Time(2028, 1, 1)},
      {Time(2028, 2, 28, 23, 59, 59, 60, 1), 1, Time(2028, 2, 29, 0, 0, 0, 60, 1)},
      {Time(2100, 2, 28, 12, 0, 0), 86400, Time(2100, 3, 1, 12, 0, 0)},
      {Time(2000, 2, 28, 12, 0, 0), 86400, Time(2000, 2, 29, 12, 0, 0)},
      {Time(1999, 1, 1, 0, 0, 0, -1440), 365 * 86400 + 3661, Time(2000, 1, 1, 1, 1, 1, -1440)},
  };
  for (const auto &Case : Cases) {
    // Each case sets its own base, so the cases do not depend on each other. The half second left
    // on the clock from above does not matter either, since elapsed time counts from the moment of
    // setting.
    ASSERT_EQ(Runtime.SetTime(&Case.Set), EFI_SUCCESS);
    Clock.Advance(Case.Advance * Second);
    ASSERT_EQ(Runtime.GetTime(&Now, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(SameTime(Now, Case.Expect));
  }

  Runtime.SetWallClock(Time(2030, 6, 15, 8, 30, 0));
  EXPECT_TRUE(SameTime(Runtime.WallClock(), Time(2030, 6, 15, 8, 30, 0)));
}

TEST_F(RuntimeServicesTest, SetTimeRefusesInvalidTimes)
{
  const struct {
    const char *Name;
    EFI_TIME T;
    bool Valid;
  } Cases[] = {
      {"leap day", Time(2028, 2, 29), true},
      {"last representable day", Time(9999, 12, 31, 23, 59, 59), true},
      {"first representable day", Time(1900, 1, 1), true},
      {"zone at its limits", Time(2026, 1, 1, 0, 0, 0, 1440, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT), true},
      {"29 February of a common year", Time(2027, 2, 29), false},
      {"29 February 2100", Time(2100, 2, 29), false},
      {"31 April", Time(2026, 4, 31), false},
      {"day 0", Time(2026, 1, 0), false},
      {"month 13", Time(2026, 13, 1), false},
      {"year before 1900", Time(1899, 12, 31), false},
      {"year after 9999", Time(10000, 1, 1), false},
      {"hour 24", Time(2026, 1, 1, 24), false},
      {"minute 60", Time(2026, 1, 1, 0, 60), false},
      {"second 60", Time(2026, 1, 1, 0, 0, 60), false},
      {"a billion nanoseconds", Time(2026, 1, 1, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 1000000000), false},
      {"zone past 24 hours", Time(2026, 1, 1, 0, 0, 0, 1441), false},
      {"unknown daylight bit", Time(2026, 1, 1, 0, 0, 0, 0, 4), false},
  };
  // The clock is not advanced in this test, so a refused SetTime must leave exactly this time.
  EFI_TIME Before = Runtime.WallClock();
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Dxe::RuntimeServices::ValidTime(Case.T), Case.Valid);
    if (!Case.Valid) {
      // Valid times are only checked by ValidTime and never set, as setting one would change the
      // time that Before is compared with.
      EXPECT_EQ(Runtime.SetTime(&Case.T), EFI_INVALID_PARAMETER);
      EXPECT_TRUE(SameTime(Runtime.WallClock(), Before));
      EXPECT_EQ(Runtime.SetWakeupTime(TRUE, &Case.T), EFI_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(Runtime.SetTime(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeServicesTest, WakeupAlarmBecomesPendingWhenItsTimeComes)
{
  // Both flags start as TRUE, so the checks below prove that the call wrote FALSE into them.
  BOOLEAN Enabled = TRUE;
  BOOLEAN Pending = TRUE;
  EFI_TIME Alarm{};
  ASSERT_EQ(Runtime.GetWakeupTime(&Enabled, &Pending, &Alarm), EFI_SUCCESS);
  EXPECT_FALSE(Enabled);
  EXPECT_FALSE(Pending);

  EFI_TIME At = Time(2026, 1, 1, 0, 10, 0);
  ASSERT_EQ(Runtime.SetWakeupTime(TRUE, &At), EFI_SUCCESS);
  ASSERT_EQ(Runtime.GetWakeupTime(&Enabled, &Pending, &Alarm), EFI_SUCCESS);
  EXPECT_TRUE(Enabled);
  EXPECT_FALSE(Pending);
  EXPECT_TRUE(SameTime(Alarm, At));
  // The alarm is set for 00:10:00 and the clock started at midnight, so 600 seconds reach it
  // exactly; equality already counts as pending.
  Clock.Advance(600 * Second);
  ASSERT_EQ(Runtime.GetWakeupTime(&Enabled, &Pending, &Alarm), EFI_SUCCESS);
  EXPECT_TRUE(Pending);

  ASSERT_EQ(Runtime.SetWakeupTime(FALSE, nullptr), EFI_SUCCESS) << "disabling needs no time";
  ASSERT_EQ(Runtime.GetWakeupTime(&Enabled, &Pending, &Alarm), EFI_SUCCESS);
  EXPECT_FALSE(Enabled);
  // The alarm time has passed, yet a disabled alarm is never pending.
  EXPECT_FALSE(Pending);
  EXPECT_EQ(Runtime.SetWakeupTime(TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Runtime.GetWakeupTime(nullptr, &Pending, &Alarm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Runtime.GetWakeupTime(&Enabled, nullptr, &Alarm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Runtime.GetWakeupTime(&Enabled, &Pending, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeServicesTest, ResetSystemEndsTheBootWithItsRecord)
{
  EFI_RUNTIME_SERVICES Rt{};
  Runtime.Install(Rt);
  // Moves the clock off its start, so that the record's time stamp can be told from an unset
  // field.
  Clock.Advance(5 * Second);
  CHAR16 Reason[] = u"Ctrl-Alt-Del";
  try {
    Rt.ResetSystem(EfiResetCold, EFI_ABORTED, sizeof(Reason), Reason);
    // Reached only if the call returns; without this line a reset that did not throw would skip
    // the checks in the handler unnoticed.
    FAIL() << "ResetSystem returned";
  } catch (const Dxe::ResetRequested &Reset) {
    EXPECT_EQ(Reset.Record.Type, EfiResetCold);
    EXPECT_EQ(Reset.Record.Status, EFI_ABORTED);
    // The size is asserted first because the comparison below reads that many bytes. Reason is 12
    // characters and a terminator, 26 bytes.
    ASSERT_EQ(Reset.Record.Data.size(), sizeof(Reason));
    EXPECT_EQ(std::memcmp(Reset.Record.Data.data(), Reason, sizeof(Reason)), 0);
    EXPECT_EQ(Reset.Record.ClockNs, 5 * Second);
  }
  EXPECT_TRUE(Runtime.ResetPending());
  ASSERT_TRUE(Runtime.LastReset().has_value());
  EXPECT_EQ(Runtime.LastReset()->Type, EfiResetCold);

  // The record-and-return form: the call comes back, the boot is marked.
  Runtime.ClearResetPending();
  EXPECT_FALSE(Runtime.ResetPending());
  Runtime.SetResetMode(Dxe::RuntimeServices::ResetMode::Record);
  Rt.ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  EXPECT_TRUE(Runtime.ResetPending());
  EXPECT_EQ(Runtime.LastReset()->Type, EfiResetShutdown);
  EXPECT_TRUE(Runtime.LastReset()->Data.empty());
  // Clearing the pending mark keeps the records, so both the cold reset and the shutdown are still
  // listed.
  EXPECT_EQ(Runtime.Resets().size(), 2u);
}

TEST_F(RuntimeServicesTest, ResetUnwindsThroughDriverCodeBuiltWithoutExceptions)
{
  EFI_RUNTIME_SERVICES Rt{};
  Runtime.Install(Rt);

  // RTLD_NOW resolves the image's symbols at load, so a missing one fails here and not in the
  // middle of a reset.
  void *Image = dlopen(RESET_PROBE_IMAGE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Image, nullptr) << dlerror();
  // Searching from the image's handle finds its own copy of the function and not the one linked
  // into this program.
  auto *ImageEntry = reinterpret_cast<decltype(&ResetProbeEntry)>(dlsym(Image, "ResetProbeEntry"));
  ASSERT_NE(ImageEntry, nullptr);

  const struct {
    const char *Name;
    decltype(&ResetProbeEntry) Entry;
  } Callers[] = {{"linked into the host", ResetProbeEntry}, {"loaded as an image", ImageEntry}};
  for (const auto &Caller : Callers) {
    SCOPED_TRACE(Caller.Name);
    // Repeated rounds show that a caught reset leaves the services able to throw again, even with
    // the earlier reset still pending.
    for (int Round = 0; Round < 3; Round++) {
      // The probe adds one in each of its two frames, after the call that should not come back.
      // Any value above zero means that a frame carried on.
      UINT32 Returns = 0;
      bool Caught = false;
      try {
        Caller.Entry(&Rt, &Returns);
      } catch (const Dxe::ResetRequested &Reset) {
        Caught = true;
        EXPECT_EQ(Reset.Record.Type, EfiResetWarm);
      }
      EXPECT_TRUE(Caught);
      EXPECT_EQ(Returns, 0u) << "no driver frame resumed";
    }
    // In record mode the same code runs on to its end.
    Runtime.SetResetMode(Dxe::RuntimeServices::ResetMode::Record);
    UINT32 Returns = 0;
    // The probe fills an array with its own indices and returns element 3, so 3 shows that its
    // stack frame survived the call.
    EXPECT_EQ(Caller.Entry(&Rt, &Returns), 3u);
    EXPECT_EQ(Returns, 2u);
    // The next caller expects the exception again.
    Runtime.SetResetMode(Dxe::RuntimeServices::ResetMode::Throw);
  }
  // Closed after the loop, because Callers holds a pointer into the image.
  dlclose(Image);
}

TEST_F(RuntimeServicesTest, MonotonicCounter)
{
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  Runtime.Install(Bs);
  Runtime.Install(Rt);
  // The high half is the upper 32 bits, so counting starts at 0x700000000. The first call returns
  // that value itself and the second one more.
  Runtime.SetMonotonicHigh(7);
  UINT64 Count = 0;
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 7ULL << 32);
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, (7ULL << 32) + 1);
  UINT32 High = 0;
  ASSERT_EQ(Rt.GetNextHighMonotonicCount(&High), EFI_SUCCESS);
  // Asking for the next high half moves the counter itself: it goes from 7 to 8 and the low half
  // returns to zero.
  EXPECT_EQ(High, 8u);
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 8ULL << 32) << "the low half starts again";
  EXPECT_EQ(Bs.GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeServicesTest, CapsulesAreUnsupported)
{
  EFI_RUNTIME_SERVICES Rt{};
  Runtime.Install(Rt);
  UINT64 MaxSize = 0;
  EFI_RESET_TYPE Type = EfiResetCold;
  EXPECT_EQ(Rt.UpdateCapsule(nullptr, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt.QueryCapsuleCapabilities(nullptr, 0, &MaxSize, &Type), EFI_UNSUPPORTED);
}

TEST_F(RuntimeServicesTest, VirtualAddressMapOnceAtRuntime)
{
  constexpr uint64_t Physical = 0x10000000;
  constexpr uint64_t Virtual = 0xFFFF800010000000ULL;
  // Only the first entry carries the runtime attribute. The second is there to show that a
  // descriptor without it is not used for conversion, even with a virtual address filled in.
  EFI_MEMORY_DESCRIPTOR Map[2] = {
      {EfiRuntimeServicesData, Physical, Virtual, 4, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiBootServicesData, 0x20000000, 0x20000000, 4, EFI_MEMORY_WB},
  };
  int HookRuns = 0;
  // The checks run inside SetVirtualAddressMap. The offset of 0x10 must survive: 0x10000010
  // becomes 0xFFFF800010000010.
  Runtime.OnVirtualAddressChange([&] {
    HookRuns++;
    VOID *Pointer = reinterpret_cast<VOID *>(Physical + 0x10);
    EXPECT_EQ(Runtime.ConvertPointer(0, &Pointer), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Pointer), Virtual + 0x10);
  });

  VOID *Pointer = reinterpret_cast<VOID *>(Physical);
  EXPECT_EQ(Runtime.ConvertPointer(0, &Pointer), EFI_UNSUPPORTED) << "no virtual map yet";
  EXPECT_EQ(Runtime.SetVirtualAddressMap(sizeof(Map), sizeof(Map[0]), EFI_MEMORY_DESCRIPTOR_VERSION, Map),
            EFI_UNSUPPORTED)
      << "boot services still run";
  Runtime.SetAtRuntime(true);
  // The calls up to here are refused for different reasons and must not use up the single
  // successful call or run the hook.
  EXPECT_EQ(Runtime.SetVirtualAddressMap(sizeof(Map), sizeof(Map[0]), 2, Map), EFI_INVALID_PARAMETER);
  // One byte short, the size is no longer a whole number of descriptors.
  EXPECT_EQ(Runtime.SetVirtualAddressMap(sizeof(Map) - 1, sizeof(Map[0]), EFI_MEMORY_DESCRIPTOR_VERSION, Map),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(Runtime.SetVirtualAddressMap(sizeof(Map), sizeof(Map[0]), EFI_MEMORY_DESCRIPTOR_VERSION, Map),
            EFI_SUCCESS);
  EXPECT_EQ(HookRuns, 1);
  EXPECT_EQ(Runtime.SetVirtualAddressMap(sizeof(Map), sizeof(Map[0]), EFI_MEMORY_DESCRIPTOR_VERSION, Map),
            EFI_UNSUPPORTED)
      << "only once";

  Pointer = reinterpret_cast<VOID *>(0x20000000);
  // The status was EFI_UNSUPPORTED before there was a map; now the map is searched, also outside
  // the hook.
  EXPECT_EQ(Runtime.ConvertPointer(0, &Pointer), EFI_NOT_FOUND) << "boot-services memory is not mapped";
  Pointer = nullptr;
  EXPECT_EQ(Runtime.ConvertPointer(0, &Pointer), EFI_INVALID_PARAMETER);
  // A null pointer is an error unless the caller marks it as optional; then it stays null.
  EXPECT_EQ(Runtime.ConvertPointer(EFI_OPTIONAL_PTR, &Pointer), EFI_SUCCESS);
  EXPECT_EQ(Pointer, nullptr);
  EXPECT_EQ(Runtime.ConvertPointer(0, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
