// Scheduling points of the simulated processors.
//
// In the machine's deterministic mode only one simulated processor runs at a
// time and a seeded scheduler decides, at points like this one, which runs
// next; a run is then replayed exactly by its seed.  Synchronisation code
// calls this after every atomic operation.  Progress is TRUE when the
// operation changed shared memory and FALSE when the caller only found the
// memory as it was (a failed compare-exchange in a spin loop): processors
// that all stop making progress are reported as deadlocked.  Outside that
// mode this returns at once.
#pragma once
#include <Uefi/Base.h>

extern "C" {
void HwSchedulePoint(BOOLEAN Progress);
}
