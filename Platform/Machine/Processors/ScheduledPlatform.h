// The platform backend seen through the processors' scheduler: every port,
// memory-mapped and legacy-memory access is a scheduling point once it has
// completed, so the deterministic mode switches processors at register
// accesses as well.  The point comes after the inner backend returns, when
// the platform holds none of its locks: a processor parked there never
// blocks the others.
#pragma once

#include "HwBackend.h"
#include "Processors.h"

namespace Machine {

class ScheduledPlatform : public PlatformBackend {
 public:
  ScheduledPlatform(PlatformBackend &Inner, Processors &Cpus) : Inner_(Inner), Cpus_(Cpus) {}

  uint32_t IoRead(uint16_t Port, uint8_t Width) override
  {
    uint32_t Value = Inner_.IoRead(Port, Width);
    Cpus_.SchedulePoint(ScheduleKind::Neutral);
    return Value;
  }
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override
  {
    Inner_.IoWrite(Port, Width, Value);
    Cpus_.SchedulePoint(ScheduleKind::Progress);
  }
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override
  {
    uint64_t Value = Inner_.MmioRead(Address, Width);
    Cpus_.SchedulePoint(ScheduleKind::Neutral);
    return Value;
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override
  {
    Inner_.MmioWrite(Address, Width, Value);
    Cpus_.SchedulePoint(ScheduleKind::Progress);
  }
  void LegacyRead(uint32_t Address, void *Buffer, uint32_t Length) override
  {
    Inner_.LegacyRead(Address, Buffer, Length);
    Cpus_.SchedulePoint(ScheduleKind::Neutral);
  }
  void LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length) override
  {
    Inner_.LegacyWrite(Address, Buffer, Length);
    Cpus_.SchedulePoint(ScheduleKind::Progress);
  }

 private:
  PlatformBackend &Inner_;
  Processors &Cpus_;
};

}  // namespace Machine
