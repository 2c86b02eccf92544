// The real-time clock and CMOS RAM.
//
// Index 70h (bit 7 masks NMI) and data 71h reach the first 128 bytes; the
// upper bank is reached through 72h/73h and its alias 74h/75h.  Time and
// date registers follow the virtual clock from a wall-clock base, in BCD or
// binary as register B selects, in 24- or 12-hour form.  Writing them sets
// the clock; register B's SET bit holds it while software updates it.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "Bus/AddressBus.h"

namespace Machine {

class VirtualClock;

class Rtc : public BusDevice {
 public:
  static constexpr uint8_t SECONDS = 0x00, MINUTES = 0x02, HOURS = 0x04, DAY_OF_WEEK = 0x06, DAY_OF_MONTH = 0x07,
                           MONTH = 0x08, YEAR = 0x09, REGISTER_A = 0x0A, REGISTER_B = 0x0B, REGISTER_C = 0x0C,
                           REGISTER_D = 0x0D, CENTURY = 0x32;
  static constexpr uint8_t REGB_SET = 0x80, REGB_DM_BINARY = 0x04, REGB_24H = 0x02;
  static constexpr uint8_t REGA_UIP = 0x80;

  // WallClockBase: seconds since 1970 at virtual time 0.
  Rtc(const VirtualClock &Clock, int64_t WallClockBase);

  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

  // Direct CMOS access (bank 0: 0-127, bank 1: 128-255) for the board and tests.
  uint8_t Cmos(uint8_t Offset) const { return Ram_[Offset]; }
  void SetCmos(uint8_t Offset, uint8_t Value) { Ram_[Offset] = Value; }
  // Current time in seconds since 1970.
  int64_t Seconds() const;
  bool NmiMasked() const { return NmiMask_; }

 private:
  uint8_t ReadRegister(uint8_t Offset) const;
  void WriteRegister(uint8_t Offset, uint8_t Value);
  uint8_t Encode(int Value) const;
  int Decode(uint8_t Value) const;

  const VirtualClock &Clock_;
  int64_t Offset_;          // seconds added to the virtual clock
  bool Held_ = false;
  int64_t HeldSeconds_ = 0;
  std::array<uint8_t, 256> Ram_{};
  uint8_t Index_ = 0;
  uint8_t UpperIndex_ = 0;
  bool NmiMask_ = false;
};

}  // namespace Machine
