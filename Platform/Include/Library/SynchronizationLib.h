// Spin locks and interlocked operations shared between processors.
#pragma once
#include <Uefi/Base.h>

typedef volatile UINTN SPIN_LOCK;

#define SPIN_LOCK_RELEASED ((UINTN)1)
#define SPIN_LOCK_ACQUIRED ((UINTN)2)

extern "C" {
// Bytes a spin lock should own so that two locks never share a cache line.
UINTN EFIAPI GetSpinLockProperties(VOID);
SPIN_LOCK *EFIAPI InitializeSpinLock(SPIN_LOCK *SpinLock);
// Spins (with a pause each round) until the lock is taken.
SPIN_LOCK *EFIAPI AcquireSpinLock(SPIN_LOCK *SpinLock);
// One attempt; TRUE when the lock was taken.
BOOLEAN EFIAPI AcquireSpinLockOrFail(SPIN_LOCK *SpinLock);
SPIN_LOCK *EFIAPI ReleaseSpinLock(SPIN_LOCK *SpinLock);

// Each returns the value the memory held before the operation, except the
// increment and decrement, which return the new value.
UINT32 EFIAPI InterlockedIncrement(volatile UINT32 *Value);
UINT32 EFIAPI InterlockedDecrement(volatile UINT32 *Value);
UINT32 EFIAPI InterlockedCompareExchange32(volatile UINT32 *Value, UINT32 CompareValue, UINT32 ExchangeValue);
UINT64 EFIAPI InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 CompareValue, UINT64 ExchangeValue);
VOID *EFIAPI InterlockedCompareExchangePointer(VOID *volatile *Value, VOID *CompareValue, VOID *ExchangeValue);
}
