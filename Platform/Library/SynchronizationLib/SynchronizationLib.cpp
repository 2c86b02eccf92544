// Spin locks and interlocked operations on the compiler's atomic builtins
// (sequentially consistent, as the locked instructions are).  Every atomic
// is followed by a scheduling point so that the simulated machine can
// interleave processors there; spin loops pause each round.
#include <Hw/HwInterface.h>
#include <Hw/HwSchedule.h>
#include <Library/SynchronizationLib.h>

namespace {

// Returns what *Value held; an exchange that changed nothing is no progress.
template <typename T>
T CompareExchange(volatile T *Value, T CompareValue, T ExchangeValue)
{
  T Expected = CompareValue;
  bool Swapped =
      __atomic_compare_exchange_n(Value, &Expected, ExchangeValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  HwSchedulePoint(Swapped && CompareValue != ExchangeValue ? TRUE : FALSE);
  return Expected;
}

}  // namespace

extern "C" {

UINTN EFIAPI GetSpinLockProperties(VOID) { return 64; }

SPIN_LOCK *EFIAPI InitializeSpinLock(SPIN_LOCK *SpinLock)
{
  ASSERT(SpinLock != NULL);
  __atomic_store_n(SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_SEQ_CST);
  HwSchedulePoint(TRUE);
  return SpinLock;
}

BOOLEAN EFIAPI AcquireSpinLockOrFail(SPIN_LOCK *SpinLock)
{
  ASSERT(SpinLock != NULL);
  UINTN Expected = SPIN_LOCK_RELEASED;
  bool Taken = __atomic_compare_exchange_n(SpinLock, &Expected, SPIN_LOCK_ACQUIRED, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
  // A lock that was never initialised holds neither value.
  ASSERT(Taken || Expected == SPIN_LOCK_ACQUIRED);
  HwSchedulePoint(Taken ? TRUE : FALSE);
  return Taken ? TRUE : FALSE;
}

SPIN_LOCK *EFIAPI AcquireSpinLock(SPIN_LOCK *SpinLock)
{
  while (!AcquireSpinLockOrFail(SpinLock)) {
    HwCpuPause();
  }
  return SpinLock;
}

SPIN_LOCK *EFIAPI ReleaseSpinLock(SPIN_LOCK *SpinLock)
{
  ASSERT(SpinLock != NULL);
  UINTN Old = __atomic_exchange_n(SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_SEQ_CST);
  ASSERT(Old == SPIN_LOCK_ACQUIRED || Old == SPIN_LOCK_RELEASED);
  HwSchedulePoint(TRUE);
  return SpinLock;
}

UINT32 EFIAPI InterlockedIncrement(volatile UINT32 *Value)
{
  UINT32 Result = __atomic_add_fetch(Value, 1, __ATOMIC_SEQ_CST);
  HwSchedulePoint(TRUE);
  return Result;
}

UINT32 EFIAPI InterlockedDecrement(volatile UINT32 *Value)
{
  UINT32 Result = __atomic_sub_fetch(Value, 1, __ATOMIC_SEQ_CST);
  HwSchedulePoint(TRUE);
  return Result;
}

UINT32 EFIAPI InterlockedCompareExchange32(volatile UINT32 *Value, UINT32 CompareValue, UINT32 ExchangeValue)
{
  return CompareExchange(Value, CompareValue, ExchangeValue);
}

UINT64 EFIAPI InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 CompareValue, UINT64 ExchangeValue)
{
  return CompareExchange(Value, CompareValue, ExchangeValue);
}

VOID *EFIAPI InterlockedCompareExchangePointer(VOID *volatile *Value, VOID *CompareValue, VOID *ExchangeValue)
{
  return CompareExchange(Value, CompareValue, ExchangeValue);
}

}  // extern "C"
