// GetTime, SetTime, GetWakeupTime and SetWakeupTime on the virtual clock.
//
// The wall clock is a base time plus the virtual time passed since the base
// was set; it counts whole seconds, like the RTC it stands in for.
#include "RuntimeServices.h"

namespace Dxe {

namespace {

// The clock counts nanoseconds and the wall clock whole seconds, so both are 64-bit: 32 bits of
// nanoseconds would wrap after about 4 seconds.
constexpr uint64_t NsPerSecond = 1000000000ULL;
constexpr int64_t SecondsPerDay = 86400;
// One-second resolution, 50 ppm accuracy (in units of 1E-6 ppm), and a set
// time is not lost on reset.
constexpr EFI_TIME_CAPABILITIES Capabilities = {1, 50000000, FALSE};

// Century years are common years unless they divide by 400: 2000 and 2028 are leap years, 2100 is
// not.
bool IsLeap(int64_t Year)
{
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

// Month must be 1 to 12, as it indexes the table with Month - 1. ValidTime therefore checks the
// month before it calls here.
int DaysInMonth(int64_t Year, int Month)
{
  static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (Month == 2 && IsLeap(Year)) ? 29 : Days[Month - 1];
}

// Days from 1900-01-01 to the first of the given month.
int64_t DaysBefore(int64_t Year, int Month)
{
  // 1904-03-01 gives 4 * 365 days for 1900 to 1903 (1900 is no leap year), then 31 + 29 for
  // January and the leap February: 1520.
  int64_t Days = 0;
  for (int64_t Y = 1900; Y < Year; Y++) {
    Days += IsLeap(Y) ? 366 : 365;
  }
  for (int M = 1; M < Month; M++) {
    Days += DaysInMonth(Year, M);
  }
  return Days;
}

}  // namespace

bool RuntimeServices::ValidTime(const EFI_TIME &Time)
{
  if (Time.Year < 1900 || Time.Year > 9999 || Time.Month < 1 || Time.Month > 12) {
    return false;
  }
  if (Time.Day < 1 || Time.Day > DaysInMonth(Time.Year, Time.Month)) {
    return false;
  }
  if (Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59 || Time.Nanosecond > 999999999) {
    return false;
  }
  // The unspecified zone is 0x07FF, or 2047, which lies outside the range of plus or minus 1440
  // minutes and so needs its own test.
  if ((Time.TimeZone < -1440 || Time.TimeZone > 1440) && Time.TimeZone != EFI_UNSPECIFIED_TIMEZONE) {
    return false;
  }
  return (Time.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

int64_t RuntimeServices::ToSeconds(const EFI_TIME &Time)
{
  // Day counts from 1, so the first of a month adds nothing. Time zone, daylight bits and
  // nanoseconds do not enter the result.
  int64_t Days = DaysBefore(Time.Year, Time.Month) + Time.Day - 1;
  return Days * SecondsPerDay + Time.Hour * 3600 + Time.Minute * 60 + Time.Second;
}

// The inverse of ToSeconds for Seconds of zero or more; the zone and daylight bits are only copied
// in. 90061 seconds are 1 day and 3661 seconds, which gives 1900-01-02 01:01:01.
EFI_TIME RuntimeServices::FromSeconds(int64_t Seconds, INT16 TimeZone, UINT8 Daylight)
{
  EFI_TIME Time{};
  int64_t Days = Seconds / SecondsPerDay;
  int64_t Rest = Seconds % SecondsPerDay;
  int64_t Year = 1900;
  while (Days >= (IsLeap(Year) ? 366 : 365)) {
    Days -= IsLeap(Year) ? 366 : 365;
    Year++;
  }
  int Month = 1;
  // Days is now the zero-based day of the year. Day 59 of 1900 loses 31 for January and 28 for
  // February, leaving 0, the first of March.
  while (Days >= DaysInMonth(Year, Month)) {
    Days -= DaysInMonth(Year, Month);
    Month++;
  }
  Time.Year = static_cast<UINT16>(Year);
  Time.Month = static_cast<UINT8>(Month);
  Time.Day = static_cast<UINT8>(Days + 1);
  Time.Hour = static_cast<UINT8>(Rest / 3600);
  Time.Minute = static_cast<UINT8>((Rest / 60) % 60);
  Time.Second = static_cast<UINT8>(Rest % 60);
  Time.Nanosecond = 0;
  Time.TimeZone = TimeZone;
  Time.Daylight = Daylight;
  return Time;
}

int64_t RuntimeServices::NowSeconds() const
{
  // The division drops the unfinished second: 90.5 seconds after the base was set, 90 are added.
  return BaseSeconds_ + static_cast<int64_t>((Clock_.Now() - BaseNs_) / NsPerSecond);
}

void RuntimeServices::SetWallClock(const EFI_TIME &Time)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Seconds and nanoseconds form one base and change together under the lock; NowSeconds would
  // jump if only one of them moved.
  BaseSeconds_ = ToSeconds(Time);
  BaseNs_ = Clock_.Now();
  TimeZone_ = Time.TimeZone;
  Daylight_ = Time.Daylight;
}

EFI_TIME RuntimeServices::WallClock() const
{
  // GetTime calls this with the lock already held, as SetTime does with SetWallClock, so the mutex
  // has to be recursive.
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return FromSeconds(NowSeconds(), TimeZone_, Daylight_);
}

EFI_STATUS RuntimeServices::GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *CapabilitiesOut)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Time = WallClock();
  if (CapabilitiesOut != nullptr) {
    *CapabilitiesOut = Capabilities;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::SetTime(const EFI_TIME *Time)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Time == nullptr || !ValidTime(*Time)) {
    return EFI_INVALID_PARAMETER;
  }
  SetWallClock(*Time);
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::GetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Enabled = WakeupEnabled_ ? TRUE : FALSE;
  // The alarm is pending once the wall clock has reached it.
  *Pending = (WakeupEnabled_ && NowSeconds() >= ToSeconds(Wakeup_)) ? TRUE : FALSE;
  *Time = Wakeup_;
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::SetWakeupTime(BOOLEAN Enable, const EFI_TIME *Time)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Enable) {
    if (Time == nullptr || !ValidTime(*Time)) {
      return EFI_INVALID_PARAMETER;
    }
    Wakeup_ = *Time;
    // The alarm is compared in whole seconds, so the stored copy drops the fraction.
    Wakeup_.Nanosecond = 0;
  }
  // Disabling leaves Wakeup_ as it was, and GetWakeupTime still reports that time with Enabled
  // false.
  WakeupEnabled_ = Enable != FALSE;
  return EFI_SUCCESS;
}

}  // namespace Dxe
