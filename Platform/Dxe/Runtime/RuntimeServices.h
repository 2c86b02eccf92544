// The runtime services of the host DXE core other than variables: time and
// wake-up time on the virtual clock, ResetSystem, the monotonic counter,
// capsules (unsupported) and the virtual address map.
//
// ResetSystem never returns to its caller in firmware.  Here it records the
// request and, by default, throws Dxe::ResetRequested, which the boot
// runner catches to end the boot.  The exception unwinds through the
// calling driver's frames: driver code is built without exceptions, so
// those frames hold no cleanups and nothing in them runs; the x86-64 ABI's
// unwind tables (emitted for every function, exceptions or not) let the
// unwinder pass through them.  Host code between the thunk and the catch
// must release what it holds through destructors.  An exception must not
// leave a thread's start function: a dispatcher that runs driver code on
// another thread (processors, SMIs) either catches ResetRequested there
// and hands it to the boot runner, or selects ResetMode::Record, where
// ResetSystem records the request, marks the boot as reset and returns.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "VirtualClock.h"

#ifndef EFI_UNSPECIFIED_TIMEZONE
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
#endif
#ifndef EFI_TIME_ADJUST_DAYLIGHT
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02
#endif
#ifndef EFI_OPTIONAL_PTR
#define EFI_OPTIONAL_PTR 0x00000001
#endif

namespace Dxe {

struct ResetRecord {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<uint8_t> Data;  // ResetData as passed (DataSize bytes)
  uint64_t ClockNs;           // virtual time of the request
};

// Thrown by ResetSystem in ResetMode::Throw; caught by the boot runner.
class ResetRequested : public std::exception {
 public:
  explicit ResetRequested(ResetRecord Record) : Record(std::move(Record)) {}
  const char *what() const noexcept override { return "ResetSystem called"; }
  ResetRecord Record;
};

class RuntimeServices {
 public:
  enum class ResetMode { Throw, Record };

  explicit RuntimeServices(Machine::VirtualClock &Clock);
  ~RuntimeServices();
  RuntimeServices(const RuntimeServices &) = delete;
  RuntimeServices &operator=(const RuntimeServices &) = delete;

  // --- The services, with the UEFI statuses.
  EFI_STATUS GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS SetTime(const EFI_TIME *Time);
  EFI_STATUS GetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
  EFI_STATUS SetWakeupTime(BOOLEAN Enable, const EFI_TIME *Time);
  // Records the request; then throws ResetRequested or, in Record mode,
  // returns.
  void ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const VOID *ResetData);
  EFI_STATUS GetNextHighMonotonicCount(UINT32 *HighCount);
  EFI_STATUS GetNextMonotonicCount(UINT64 *Count);
  EFI_STATUS SetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                  const EFI_MEMORY_DESCRIPTOR *VirtualMap);
  EFI_STATUS ConvertPointer(UINTN DebugDisposition, VOID **Address);

  // Fills the time, wake-up, reset, monotonic-count, capsule and
  // virtual-map slots of Rt (the variable slots are the store's) and makes
  // this the active instance.
  void Install(EFI_RUNTIME_SERVICES &Rt);
  // Fills Bs.GetNextMonotonicCount.
  void Install(EFI_BOOT_SERVICES &Bs);
  static RuntimeServices *Active();

  // --- Host API.
  // The wall-clock time now becomes Time (default 2026-01-01 00:00:00,
  // unspecified time zone); it then runs with the virtual clock.
  void SetWallClock(const EFI_TIME &Time);
  EFI_TIME WallClock() const;
  // ExitBootServices has run: SetVirtualAddressMap becomes callable.
  void SetAtRuntime(bool AtRuntime);
  // Runs during SetVirtualAddressMap, where ConvertPointer works (the
  // core signals its virtual-address-change events here).
  void OnVirtualAddressChange(std::function<void()> Hook);

  void SetResetMode(ResetMode Mode);
  bool ResetPending() const;
  std::optional<ResetRecord> LastReset() const;
  const std::vector<ResetRecord> &Resets() const { return Resets_; }
  // A new boot: no reset is pending; the records stay.
  void ClearResetPending();

  // The upper half of the monotonic count, which firmware keeps across
  // boots (the boot runner carries it).
  void SetMonotonicHigh(UINT32 High);

  // True when Time holds a valid date and time (fields in range, days of
  // the month with leap years, a valid time zone and daylight bits).
  static bool ValidTime(const EFI_TIME &Time);

 private:
  // Seconds from 1900-01-01 00:00:00 to Time, and back.
  static int64_t ToSeconds(const EFI_TIME &Time);
  static EFI_TIME FromSeconds(int64_t Seconds, INT16 TimeZone, UINT8 Daylight);
  int64_t NowSeconds() const;

  Machine::VirtualClock &Clock_;
  mutable std::recursive_mutex Lock_;
  // Wall-clock seconds at virtual time BaseNs_.
  int64_t BaseSeconds_;
  uint64_t BaseNs_;
  INT16 TimeZone_ = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 Daylight_ = 0;

  bool WakeupEnabled_ = false;
  EFI_TIME Wakeup_{};
  ResetMode ResetMode_ = ResetMode::Throw;
  bool ResetPending_ = false;
  std::vector<ResetRecord> Resets_;
  uint64_t Monotonic_ = 0;
  bool AtRuntime_ = false;
  bool Virtual_ = false;
  bool Converting_ = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> VirtualMap_;
  std::function<void()> VirtualAddressHook_;
};

}  // namespace Dxe
