/*
 * Derives the time registers from the virtual clock instead of storing them. Seconds adds Offset_
 * to the elapsed seconds, or returns HeldSeconds_ while SET holds the clock; ReadRegister splits
 * that into calendar fields, and WriteRegister changes one field and stores the result back in
 * whichever of the two is in force. The index written to port 70h or 72h selects what the
 * following data access reaches.
 */
#include "Chipset/Rtc.h"

#include "VirtualClock.h"

namespace Machine {

namespace {
constexpr uint64_t NsPerSecond = 1000000000ULL;
// The update cycle takes 244 us at the end of each second; UIP shows it.
constexpr uint64_t UpdateInProgressNs = 244000;
}  // namespace

Rtc::Rtc(const VirtualClock &Clock, int64_t WallClockBase) : BusDevice("rtc"), Clock_(Clock), Offset_(WallClockBase)
{
  Ram_[REGISTER_A] = 0x26;  // 32.768 kHz time base, 1.024 kHz periodic rate
  Ram_[REGISTER_B] = REGB_24H;
  Ram_[REGISTER_D] = 0x80;  // valid RAM and time
}

int64_t Rtc::Seconds() const
{
  if (Held_) return HeldSeconds_;
  return Offset_ + static_cast<int64_t>(Clock_.Now() / NsPerSecond);
}

// 59 becomes 59h in BCD and 3Bh in binary mode.
uint8_t Rtc::Encode(int Value) const
{
  if (Ram_[REGISTER_B] & REGB_DM_BINARY) return static_cast<uint8_t>(Value);
  return static_cast<uint8_t>(((Value / 10) << 4) | (Value % 10));
}

int Rtc::Decode(uint8_t Value) const
{
  if (Ram_[REGISTER_B] & REGB_DM_BINARY) return Value;
  return (Value >> 4) * 10 + (Value & 0x0F);
}

uint8_t Rtc::ReadRegister(uint8_t Offset) const
{
  if (Offset > YEAR && Offset != CENTURY) {
    if (Offset == REGISTER_A) {
      // Set during the last 244 us of a second, from 999,756,000 ns on, and never while the clock
      // is held, as no update is then due.
      bool Updating = !Held_ && (Clock_.Now() % NsPerSecond) >= NsPerSecond - UpdateInProgressNs;
      return static_cast<uint8_t>((Ram_[REGISTER_A] & 0x7F) | (Updating ? REGA_UIP : 0));
    }
    return Ram_[Offset];
  }
  // Offsets 1, 3 and 5 are plain storage.
  if (Offset & 1 && Offset < DAY_OF_WEEK) return Ram_[Offset];  // alarm registers
  time_t Now = static_cast<time_t>(Seconds());
  struct tm Tm;
  gmtime_r(&Now, &Tm);
  switch (Offset) {
    case SECONDS: return Encode(Tm.tm_sec);
    case MINUTES: return Encode(Tm.tm_min);
    case HOURS:
      if (Ram_[REGISTER_B] & REGB_24H) return Encode(Tm.tm_hour);
      {
        // Hours 0 and 12 both show as 12, and bit 7 marks the afternoon: 13 reads as 81h.
        int Hour12 = Tm.tm_hour % 12 == 0 ? 12 : Tm.tm_hour % 12;
        return static_cast<uint8_t>(Encode(Hour12) | (Tm.tm_hour >= 12 ? 0x80 : 0));
      }
    case DAY_OF_WEEK: return Encode(Tm.tm_wday + 1);
    case DAY_OF_MONTH: return Encode(Tm.tm_mday);
    case MONTH: return Encode(Tm.tm_mon + 1);
    case YEAR: return Encode((Tm.tm_year + 1900) % 100);
    case CENTURY: return Encode((Tm.tm_year + 1900) / 100);
  }
  return 0xFF;
}

void Rtc::WriteRegister(uint8_t Offset, uint8_t Value)
{
  bool TimeField = Offset <= YEAR || Offset == CENTURY;
  if (!TimeField || (Offset & 1 && Offset < DAY_OF_WEEK)) {
    if (Offset == REGISTER_C || Offset == REGISTER_D) return;  // read-only flags
    if (Offset == REGISTER_B) {
      bool Hold = (Value & REGB_SET) != 0;
      if (Hold && !Held_) {
        // Taken before Held_ is set, because Seconds returns HeldSeconds_ from then on.
        HeldSeconds_ = Seconds();
        Held_ = true;
      } else if (!Hold && Held_) {
        // Releasing SET restarts the clock from the time software wrote.
        Held_ = false;
        // Makes Seconds continue from the held value: held at 1000 with 30 s elapsed, the offset
        // becomes 970.
        Offset_ = HeldSeconds_ - static_cast<int64_t>(Clock_.Now() / NsPerSecond);
      }
    }
    Ram_[Offset] = Value;
    return;
  }
  // The fields not being written come from the current time, so a date is set one register at a
  // time.
  time_t Now = static_cast<time_t>(Seconds());
  struct tm Tm;
  gmtime_r(&Now, &Tm);
  switch (Offset) {
    case SECONDS: Tm.tm_sec = Decode(Value); break;
    case MINUTES: Tm.tm_min = Decode(Value); break;
    case HOURS:
      if (Ram_[REGISTER_B] & REGB_24H) {
        Tm.tm_hour = Decode(Value);
      } else {
        // The remainder turns 12 into 0 before the afternoon is added: in BCD, 12h gives hour 0
        // and 92h gives hour 12.
        int Hour = Decode(Value & 0x7F) % 12;
        Tm.tm_hour = Hour + ((Value & 0x80) ? 12 : 0);
      }
      break;
    case DAY_OF_WEEK: return;  // derived from the date
    case DAY_OF_MONTH: Tm.tm_mday = Decode(Value); break;
    case MONTH: Tm.tm_mon = Decode(Value) - 1; break;
    // Keeps the century: in 2024, writing year 30 gives 2000 + 30 - 1900 = 130, which is 2030.
    case YEAR: Tm.tm_year = (Tm.tm_year + 1900) / 100 * 100 + Decode(Value) - 1900; break;
    case CENTURY: Tm.tm_year = Decode(Value) * 100 + (Tm.tm_year + 1900) % 100 - 1900; break;
  }
  int64_t Wanted = static_cast<int64_t>(timegm(&Tm));
  if (Held_) {
    HeldSeconds_ = Wanted;
  } else {
    Offset_ = Wanted - static_cast<int64_t>(Clock_.Now() / NsPerSecond);
  }
}

uint64_t Rtc::Read(uint64_t Address, uint8_t Width)
{
  switch (Address) {
    case 0x70: return Index_ | (NmiMask_ ? 0x80 : 0);
    case 0x71: return ReadRegister(Index_);
    case 0x72: case 0x74: return UpperIndex_;
    // Bit 7 places the index in the upper bank, bytes 128-255.
    case 0x73: case 0x75: return Ram_[0x80 | UpperIndex_];
  }
  return AllOnes(Width);
}

void Rtc::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  uint8_t Byte = static_cast<uint8_t>(Value);
  switch (Address) {
    case 0x70:
      NmiMask_ = (Byte & 0x80) != 0;
      Index_ = Byte & 0x7F;
      return;
    case 0x71:
      WriteRegister(Index_, Byte);
      return;
    case 0x72: case 0x74:
      UpperIndex_ = Byte & 0x7F;
      return;
    case 0x73: case 0x75:
      Ram_[0x80 | UpperIndex_] = Byte;
      return;
  }
}

}  // namespace Machine
