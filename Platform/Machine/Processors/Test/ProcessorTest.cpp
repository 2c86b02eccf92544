/*
 * Exercises the simulated processors through the firmware library calls that would run on them:
 * CPUID, MSRs, local APIC, time-stamp counter, spin locks and MP services. The fixture installs
 * its processors and the scheduled platform as the global backends, so a library call made inside
 * a job acts on the processor running that job. A test starts work on a processor, waits for it,
 * and then inspects the model directly. The last tests run the same kind of jobs under the seeded
 * scheduler and check that a seed replays its interleaving and that a deadlock is reported.
 */
#include <Hw/HwInterface.h>
#include <Library/LocalApicLib.h>
#include <Library/SynchronizationLib.h>

#include "LocalApicMmio.h"
#include "MpServices.h"
#include "PhysicalMemory.h"
#include "ScheduledPlatform.h"
#include "Processors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using Machine::ProcessorTopology;
using Machine::Processors;

// Gives 8 processors. All levels are powers of two, so the APIC id has no gaps and equals the
// processor number: package * 4 + core * 2 + thread.
ProcessorTopology TwoByTwoByTwo()
{
  ProcessorTopology T;
  T.Sockets = 2;
  T.CoresPerSocket = 2;
  T.ThreadsPerCore = 2;
  return T;
}

// Members are built in declaration order and destroyed in reverse. Clock and Memory must stay
// first because the processors and the platform keep using them.
class ProcessorsFixture : public ::testing::Test {
 protected:
  explicit ProcessorsFixture(ProcessorTopology T = TwoByTwoByTwo())
      : Cpus(T, &Clock), Platform(Clock, Memory), Scheduled(Platform, Cpus)
  {
    // The xAPIC page answered through the platform's memory bus.
    Machine::LocalApicMmio::MapOn(Platform, Cpus);
    // The backends are process-wide, so they are set for each test and taken down again in the
    // destructor.
    Machine::SetCpuBackend(&Cpus);
    // The wrapper is installed, not Platform itself; without it a port access would not be a
    // scheduling point and the port interleaving test would see no switches.
    Machine::SetPlatformBackend(&Scheduled);
  }
  ~ProcessorsFixture() override
  {
    // Jobs may still be calling library functions, so they have to finish before the backends are
    // cleared.
    Cpus.WaitAll();
    Machine::SetPlatformBackend(nullptr);
    Machine::SetCpuBackend(nullptr);
  }
  // Runs Fn on processor Index and waits for it.
  template <typename Fn>
  void On(uint32_t Index, Fn Work)
  {
    // Work may capture the caller's locals by reference, because Wait keeps the caller here until
    // the job has ended.
    Cpus.Start(Index, Work);
    Cpus.Wait(Index);
  }

  Machine::VirtualClock Clock;
  Machine::PhysicalMemory Memory;
  Processors Cpus;
  Machine::SimulatedPlatform Platform;
  Machine::ScheduledPlatform Scheduled;
};

TEST_F(ProcessorsFixture, TopologyAndCpuidAsEachProcessorSeesIt)
{
  struct Case {
    // Processor 5, for example, is 1 * 4 + 0 * 2 + 1: package 1, core 0, thread 1.
    uint32_t Index, Package, Core, Thread, ApicId;
  } Cases[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {2, 0, 1, 0, 2}, {5, 1, 0, 1, 5}, {7, 1, 1, 1, 7}};
  ASSERT_EQ(Cpus.Count(), 8u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Index);
    UINT32 Leaf1Ebx = 0, Leaf0BEdx = 0, SmtShift = 0, CoreShift = 0, Level1Type = 0, PastLast = 0;
    UINT32 ApicId = 0;
    On(C.Index, [&] {
      HwCpuid(1, 0, nullptr, &Leaf1Ebx, nullptr, nullptr);
      // Subleaf 0 describes the thread level and subleaf 1 the core level. Two threads take 1 bit,
      // and the 4 logical processors of a package take 2, hence the shifts 1 and 2 below.
      HwCpuid(0x0B, 0, &SmtShift, nullptr, nullptr, &Leaf0BEdx);
      HwCpuid(0x0B, 1, &CoreShift, nullptr, &Level1Type, nullptr);
      // One subleaf past the last level must report no processors in EBX, which is how software
      // finds the end of the list.
      HwCpuid(0x0B, 2, nullptr, &PastLast, nullptr, nullptr);
      ApicId = GetApicId();
    });
    EXPECT_EQ(Cpus[C.Index].Package, C.Package);
    EXPECT_EQ(Cpus[C.Index].Core, C.Core);
    EXPECT_EQ(Cpus[C.Index].Thread, C.Thread);
    EXPECT_EQ(Leaf1Ebx >> 24, C.ApicId);
    EXPECT_EQ((Leaf1Ebx >> 16) & 0xFF, 4u);  // logical processors per package
    EXPECT_EQ(Leaf0BEdx, C.ApicId);
    EXPECT_EQ(SmtShift, 1u);
    EXPECT_EQ(CoreShift, 2u);
    EXPECT_EQ((Level1Type >> 8) & 0xFF, 2u);  // core level
    EXPECT_EQ(PastLast, 0u);
    EXPECT_EQ(ApicId, C.ApicId);
  }
  UINT32 MaxLeaf, Ebx, Ecx, Edx;
  HwCpuid(0, 0, &MaxLeaf, &Ebx, &Ecx, &Edx);
  char Vendor[13] = {};
  // The vendor string comes in the order EBX, EDX, ECX, and the 13th byte stays zero as the
  // terminator.
  memcpy(Vendor, &Ebx, 4);
  memcpy(Vendor + 4, &Edx, 4);
  memcpy(Vendor + 8, &Ecx, 4);
  EXPECT_STREQ(Vendor, "SimulatedCPU");
  EXPECT_EQ(MaxLeaf, 0x0Bu);
}

TEST_F(ProcessorsFixture, MsrFilePerProcessorWithReadOnlyCapabilityAndHooks)
{
  const uint64_t Cap = Cpus[3].Msrs.Peek(Machine::MSR_IA32_MCG_CAP);
  // The bank count sits in the low byte; the fixture keeps the topology's default of 20.
  EXPECT_EQ(Cap & 0xFF, 20u);
  On(3, [&] {
    HwWriteMsr(Machine::MSR_IA32_MCG_CAP, 0);  // read-only
    HwWriteMsr(Machine::McBankStatus(2), 0xBE00000000800400ULL);
    HwWriteMsr(0x12345, 77);                   // anything else is kept
  });
  EXPECT_EQ(Cpus[3].Msrs.Peek(Machine::MSR_IA32_MCG_CAP), Cap);
  EXPECT_EQ(Cpus[3].Msrs.Peek(Machine::McBankStatus(2)), 0xBE00000000800400ULL);
  EXPECT_EQ(Cpus[3].Msrs.Peek(0x12345), 77u);
  // The same bank on a neighbour stays zero, so the MSR files are not shared.
  EXPECT_EQ(Cpus[4].Msrs.Peek(Machine::McBankStatus(2)), 0u);

  // A device model that clears a bank's status when software writes 1s.
  Cpus[4].Msrs.Poke(Machine::McBankStatus(0), 0x8000000000000001ULL);
  // The hook stores the result itself and returns true so that the raw value is not stored over
  // it. With status 0x8000000000000001 and a write of 0x8000000000000000, the top bit is cleared
  // and 1 remains.
  Cpus[4].Msrs.OnWrite(Machine::McBankStatus(0), Machine::McBankStatus(0), [&](uint32_t Index, uint64_t Value) {
    Cpus[4].Msrs.Poke(Index, Cpus[4].Msrs.Peek(Index) & ~Value);
    return true;
  });
  uint64_t After = 0;
  On(4, [&] {
    HwWriteMsr(Machine::McBankStatus(0), 0x8000000000000000ULL);
    After = HwReadMsr(Machine::McBankStatus(0));
  });
  EXPECT_EQ(After, 1u);

  // The BSP flag of IA32_APIC_BASE belongs to the reset logic.
  On(1, [&] { HwWriteMsr(MSR_IA32_APIC_BASE_ADDRESS, LOCAL_APIC_DEFAULT_BASE | MSR_IA32_APIC_BASE_EN | MSR_IA32_APIC_BASE_BSP); });
  EXPECT_EQ(Cpus[1].Msrs.Peek(MSR_IA32_APIC_BASE_ADDRESS) & MSR_IA32_APIC_BASE_BSP, 0u);
  EXPECT_NE(Cpus[0].Msrs.Peek(MSR_IA32_APIC_BASE_ADDRESS) & MSR_IA32_APIC_BASE_BSP, 0u);
}

TEST_F(ProcessorsFixture, IpisAreLoggedInBothApicModes)
{
  // xAPIC: processor 2 sends to APIC id 5 through the MMIO page.
  On(2, [] { SendFixedIpi(5, 0xE7); });
  // x2APIC: processor 6 switches mode and broadcasts to everyone else.
  On(6, [] {
    // The mode bit is added to the current value so that the base address and the enable bit
    // survive the switch.
    HwWriteMsr(MSR_IA32_APIC_BASE_ADDRESS,
               HwReadMsr(MSR_IA32_APIC_BASE_ADDRESS) | MSR_IA32_APIC_BASE_EXTD);
    SendFixedIpiAllExcludingSelf(0xE8);
  });
  auto Log = Cpus.IpiLog();
  // The first job was waited for before the second began, so the order of the entries is fixed.
  // Switching the mode adds no entry.
  ASSERT_EQ(Log.size(), 2u);
  EXPECT_EQ(Log[0].Source, 2u);
  EXPECT_EQ(Log[0].Destination, 5u);
  EXPECT_EQ(Log[0].Vector, 0xE7);
  EXPECT_EQ(Log[0].DeliveryMode, LOCAL_APIC_DELIVERY_MODE_FIXED);
  EXPECT_FALSE(Log[0].X2Apic);
  EXPECT_EQ(Log[0].Targets, std::vector<uint32_t>{5});
  EXPECT_TRUE(Cpus[5].Apic.IsPending(0xE7));
  EXPECT_FALSE(Cpus[4].Apic.IsPending(0xE7));

  EXPECT_EQ(Log[1].Source, 6u);
  EXPECT_TRUE(Log[1].X2Apic);
  EXPECT_EQ(Log[1].Shorthand, LOCAL_APIC_DESTINATION_SHORTHAND_ALL_EXCLUDING_SELF);
  // Everyone but the sender, 6.
  EXPECT_EQ(Log[1].Targets, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 7}));

  // In x2APIC mode the id register is the full 32-bit id, read as an MSR.
  UINT32 Id = 0;
  UINTN Mode = 0;
  // This is a new job on processor 6; it still sees x2APIC mode because the mode lives in the
  // processor's MSR and not in the job.
  On(6, [&] {
    Id = GetApicId();
    Mode = GetApicMode();
  });
  EXPECT_EQ(Id, 6u);
  EXPECT_EQ(Mode, static_cast<UINTN>(LOCAL_APIC_MODE_X2APIC));
}

TEST_F(ProcessorsFixture, TimeStampCounterFollowsTheVirtualClockPerProcessor)
{
  const UINT64 Before = HwReadTsc();
  Clock.Advance(1'000'000);  // 1 ms at 2 GHz
  EXPECT_EQ(HwReadTsc() - Before, 2'000'000u);
  // Writing IA32_TIME_STAMP_COUNTER moves only that processor's counter.
  On(3, [] { HwWriteMsr(0x10, 5); });
  // The clock does not move between these jobs, so processor 3 must read back exactly the 5 it
  // wrote, while processor 4 still agrees with the caller's counter.
  UINT64 Three = 0, Four = 0;
  On(3, [&] { Three = HwReadMsr(0x10); });
  On(4, [&] { Four = HwReadMsr(0x10); });
  EXPECT_EQ(Three, 5u);
  EXPECT_EQ(Four, HwReadTsc());
}

TEST_F(ProcessorsFixture, CpuDeadLoopStopsOnlyTheProcessorThatEntersIt)
{
  // The dead loop ends the job instead of spinning, so the wait inside On returns.
  On(2, [] { HwDeadLoop(); });
  EXPECT_NE(Cpus.LastFault().find("processor 2 stopped"), std::string::npos);
  EXPECT_FALSE(Cpus.IsBusy(2));
  std::atomic<bool> Ran{false};
  On(2, [&] { Ran = true; });  // the thread takes work again
  EXPECT_TRUE(Ran);
  EXPECT_THROW(HwDeadLoop(), Machine::SimulationStopped);  // the boot processor's caller sees it
}

// Same fixture, but each pause moves the virtual clock by 1000 ns.
class PausingProcessors : public ProcessorsFixture {
 protected:
  // Static because it runs to produce the base class argument, before any part of the fixture
  // exists.
  static ProcessorTopology WithPauseTime()
  {
    ProcessorTopology T = TwoByTwoByTwo();
    T.PauseNs = 1000;
    return T;
  }
  PausingProcessors() : ProcessorsFixture(WithPauseTime()) {}
};

// A wait bounded by the time-stamp counter ends when pauses let time pass.
TEST_F(PausingProcessors, ATimedSpinEnds)
{
  UINT64 Pauses = 0;
  On(3, [&] {
    // 50 us is 100,000 ticks. One pause of 1000 ns is worth 2000 ticks, so the loop ends after
    // exactly 50 pauses and the clock reads 50,000 ns.
    const UINT64 Deadline = HwReadTsc() + 2'000 * 50;  // 50 us at 2 GHz
    while (HwReadTsc() < Deadline) {
      HwCpuPause();
      Pauses++;
    }
  });
  EXPECT_EQ(Pauses, 50u);
  EXPECT_EQ(Clock.Now(), 50'000u);
}

// ---- Spin locks under real threads ----

struct Counter {
  SPIN_LOCK Lock;
  uint64_t Value;  // guarded by Lock
  volatile UINT32 Atomic;
};

TEST_F(ProcessorsFixture, SpinLockAndInterlockedAcrossAllProcessors)
{
  Counter C;
  InitializeSpinLock(&C.Lock);
  C.Value = 0;
  C.Atomic = 0;
  constexpr int Rounds = 2000;
  for (uint32_t Index = 0; Index < Cpus.Count(); Index++) {
    // Processor 0 takes a job like the others, so all 8 contend and each total is 8 * 2000 =
    // 16,000.
    Cpus.Start(Index, [&C] {
      for (int Round = 0; Round < Rounds; Round++) {
        AcquireSpinLock(&C.Lock);
        // A plain increment: if the lock let two processors in together, updates would be lost and
        // the total would fall short.
        C.Value++;
        ReleaseSpinLock(&C.Lock);
        // Done outside the lock, so this count rests on the interlocked operation alone.
        InterlockedIncrement(&C.Atomic);
      }
    });
  }
  // The jobs hold a reference to C, so they must end before C is read or goes out of scope.
  Cpus.WaitAll();
  EXPECT_EQ(C.Value, 8u * Rounds);
  EXPECT_EQ(C.Atomic, 8u * Rounds);

  EXPECT_TRUE(AcquireSpinLockOrFail(&C.Lock));
  // The lock is not recursive: a second try fails even for the thread that holds it.
  EXPECT_FALSE(AcquireSpinLockOrFail(&C.Lock));
  ReleaseSpinLock(&C.Lock);

  volatile UINT32 V32 = 5;
  // The return value is the old content whether or not the swap happened; a caller detects success
  // by comparing it with the expected value.
  EXPECT_EQ(InterlockedCompareExchange32(&V32, 4, 9), 5u);  // no swap
  EXPECT_EQ(V32, 5u);
  EXPECT_EQ(InterlockedCompareExchange32(&V32, 5, 9), 5u);
  EXPECT_EQ(V32, 9u);
  volatile UINT64 V64 = 0xFFFFFFFF;
  // The new value lies above bit 31, so an exchange that handled only 32 bits would fail here.
  EXPECT_EQ(InterlockedCompareExchange64(&V64, 0xFFFFFFFF, 1ULL << 40), 0xFFFFFFFFu);
  EXPECT_EQ(V64, 1ULL << 40);
  int Target = 0;
  VOID *volatile Ptr = nullptr;
  EXPECT_EQ(InterlockedCompareExchangePointer(&Ptr, nullptr, &Target), nullptr);
  EXPECT_EQ(Ptr, &Target);
  volatile UINT32 Down = 1;
  EXPECT_EQ(InterlockedDecrement(&Down), 0u);
  // Decrementing zero wraps around.
  EXPECT_EQ(InterlockedDecrement(&Down), 0xFFFFFFFFu);
}

// ---- DXE MP services ----

struct MpRecord {
  // Guards Numbers, since application processors may append at the same time.
  std::mutex Lock;
  std::vector<UINTN> Numbers;
  EFI_MP_SERVICES_PROTOCOL *Mp;
};

VOID EFIAPI RecordWhoAmI(VOID *Argument)
{
  auto *R = static_cast<MpRecord *>(Argument);
  // Starts at 0, the boot processor's number, so a failed WhoAmI would show up as a wrong entry in
  // the expected lists.
  UINTN Number = 0;
  R->Mp->WhoAmI(R->Mp, &Number);
  std::lock_guard<std::mutex> Guard(R->Lock);
  R->Numbers.push_back(Number);
}

TEST_F(ProcessorsFixture, MpServicesCountsLocatesAndRunsProcedures)
{
  Machine::MpServices Service(Cpus, [](size_t Size) { return malloc(Size); });
  EFI_MP_SERVICES_PROTOCOL *Mp = Service.Protocol();
  UINTN Total = 0, Enabled = 0;
  ASSERT_EQ(Mp->GetNumberOfProcessors(Mp, &Total, &Enabled), EFI_SUCCESS);
  EXPECT_EQ(Total, 8u);
  EXPECT_EQ(Enabled, 8u);

  EFI_PROCESSOR_INFORMATION Info;
  // The flag is combined with the processor number and asks for the extended location as well.
  // Number 6 is 1 * 4 + 1 * 2 + 0.
  ASSERT_EQ(Mp->GetProcessorInfo(Mp, 6 | CPU_V2_EXTENDED_TOPOLOGY, &Info), EFI_SUCCESS);
  EXPECT_EQ(Info.ProcessorId, 6u);
  EXPECT_EQ(Info.Location.Package, 1u);
  EXPECT_EQ(Info.Location.Core, 1u);
  EXPECT_EQ(Info.Location.Thread, 0u);
  EXPECT_EQ(Info.ExtendedInformation.Location2.Core, 1u);
  EXPECT_EQ(Info.StatusFlag, static_cast<UINT32>(PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT));
  ASSERT_EQ(Mp->GetProcessorInfo(Mp, 0, &Info), EFI_SUCCESS);
  EXPECT_TRUE(Info.StatusFlag & PROCESSOR_AS_BSP_BIT);
  // Valid numbers end at 7.
  EXPECT_EQ(Mp->GetProcessorInfo(Mp, 8, &Info), EFI_NOT_FOUND);

  for (BOOLEAN SingleThread : {FALSE, TRUE}) {
    SCOPED_TRACE(SingleThread);
    MpRecord R;
    R.Mp = Mp;
    // With no event and a timeout of 0 the call blocks until every processor is done, so R can
    // live on the stack.
    ASSERT_EQ(Mp->StartupAllAPs(Mp, RecordWhoAmI, SingleThread, nullptr, 0, &R, nullptr), EFI_SUCCESS);
    std::vector<UINTN> Expected = {1, 2, 3, 4, 5, 6, 7};
    // Processors running together append in no fixed order, so only the set of numbers is
    // compared.
    if (!SingleThread) {
      std::sort(R.Numbers.begin(), R.Numbers.end());
    }
    EXPECT_EQ(R.Numbers, Expected);  // single-thread mode goes in processor order
  }

  MpRecord One;
  One.Mp = Mp;
  BOOLEAN Finished = FALSE;
  EXPECT_EQ(Mp->StartupThisAP(Mp, RecordWhoAmI, 3, nullptr, 0, &One, &Finished), EFI_SUCCESS);
  EXPECT_TRUE(Finished);
  EXPECT_EQ(One.Numbers, std::vector<UINTN>{3});
  // The boot processor cannot be a target, and a number past the last processor is reported
  // differently from that.
  EXPECT_EQ(Mp->StartupThisAP(Mp, RecordWhoAmI, 0, nullptr, 0, &One, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mp->StartupThisAP(Mp, RecordWhoAmI, 9, nullptr, 0, &One, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Mp->StartupAllAPs(Mp, nullptr, FALSE, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mp->SwitchBSP(Mp, 1, TRUE), EFI_UNSUPPORTED);

  // Disabled processors are left out; with none left nothing starts.
  for (UINTN Number = 1; Number < 8; Number++) {
    // The comparison is the enable argument, so 4 stays enabled and the other application
    // processors are disabled.
    ASSERT_EQ(Mp->EnableDisableAP(Mp, Number, Number == 4, nullptr), EFI_SUCCESS);
  }
  MpRecord Few;
  Few.Mp = Mp;
  EXPECT_EQ(Mp->StartupAllAPs(Mp, RecordWhoAmI, FALSE, nullptr, 0, &Few, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Few.Numbers, std::vector<UINTN>{4});
  // A disabled processor exists, so the status is invalid parameter and not not-found.
  EXPECT_EQ(Mp->StartupThisAP(Mp, RecordWhoAmI, 5, nullptr, 0, &Few, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Mp->EnableDisableAP(Mp, 4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mp->StartupAllAPs(Mp, RecordWhoAmI, FALSE, nullptr, 0, &Few, nullptr), EFI_NOT_STARTED);

  // Only the boot processor may call.
  UINTN Count = 0;
  // Starts as success so that the expected error can only come from the call made on processor 2.
  EFI_STATUS FromAp = EFI_SUCCESS;
  On(2, [&] { FromAp = Mp->GetNumberOfProcessors(Mp, &Count, &Count); });
  EXPECT_EQ(FromAp, EFI_DEVICE_ERROR);
}

// Atomic because the test thread opens the gate while other processors poll it.
struct Gate {
  std::atomic<bool> Open{false};
};

VOID EFIAPI WaitAtGate(VOID *Argument)
{
  auto *G = static_cast<Gate *>(Argument);
  while (!G->Open.load()) {
    HwCpuPause();
  }
}

TEST_F(ProcessorsFixture, StartupAllApsTimesOutOnTheVirtualClock)
{
  Machine::MpServices Service(Cpus, [](size_t Size) { return malloc(Size); });
  EFI_MP_SERVICES_PROTOCOL *Mp = Service.Protocol();
  // Leaves only processors 1 and 2 to be started and to overrun.
  for (UINTN Number = 3; Number < 8; Number++) {
    Mp->EnableDisableAP(Mp, Number, FALSE, nullptr);
  }
  Gate G;
  const uint64_t Before = Clock.Now();
  UINTN *Failed = nullptr;
  // The timeout is in microseconds, so 5000 is 5,000,000 ns of virtual time. Pauses move no time
  // in this fixture; the waiting call has to advance the clock itself.
  EXPECT_EQ(Mp->StartupAllAPs(Mp, WaitAtGate, FALSE, nullptr, 5000, &G, &Failed), EFI_TIMEOUT);
  EXPECT_GE(Clock.Now() - Before, 5'000'000u);
  ASSERT_NE(Failed, nullptr);
  // The list names the processors that did not finish and ends with a marker, not with a count.
  EXPECT_EQ(Failed[0], 1u);
  EXPECT_EQ(Failed[1], 2u);
  EXPECT_EQ(Failed[2], static_cast<UINTN>(END_OF_CPU_LIST));
  // The list came from the malloc allocator handed to Service and belongs to the caller.
  free(Failed);
  // The overrunning processors are still busy with the old procedure.
  EXPECT_EQ(Mp->StartupAllAPs(Mp, WaitAtGate, FALSE, nullptr, 0, &G, nullptr), EFI_NOT_READY);
  // Both processors still poll G, so the gate must open and the jobs must end before G goes out of
  // scope.
  G.Open = true;
  Cpus.WaitAll();
}

// ---- Deterministic mode ----

struct Shared {
  SPIN_LOCK Lock;
  std::vector<uint32_t> Order;  // guarded by Lock
};

// Runs four processors that each append their number three times under one lock, and returns the
// scheduler's result. Order receives the 12 entries, which show who got the lock when.
Machine::DeterministicResult RunLockedAppends(Processors &Cpus, uint64_t Seed, std::vector<uint32_t> *Order)
{
  Shared S;
  InitializeSpinLock(&S.Lock);
  auto Result = Cpus.RunDeterministic(Seed, 10000, [&] {
    for (uint32_t Index = 1; Index <= 4; Index++) {
      Cpus.Start(Index, [&S, Index] {
        for (int Round = 0; Round < 3; Round++) {
          AcquireSpinLock(&S.Lock);
          S.Order.push_back(Index);
          ReleaseSpinLock(&S.Lock);
        }
      });
    }
    // The wait is part of the scheduled body, so the jobs are finished with S before the run
    // returns.
    Cpus.WaitAll();
  });
  *Order = S.Order;
  return Result;
}

TEST_F(ProcessorsFixture, DeterministicSeedReplaysTheInterleaving)
{
  std::vector<uint32_t> First, Second;
  // Both runs use the same Cpus object, so the replay also shows that nothing left over from the
  // first run affects the second.
  auto A = RunLockedAppends(Cpus, 42, &First);
  auto B = RunLockedAppends(Cpus, 42, &Second);
  EXPECT_FALSE(A.Deadlock);
  EXPECT_FALSE(A.Log.empty());
  EXPECT_EQ(A.Log, B.Log);
  EXPECT_EQ(A.Steps, B.Steps);
  EXPECT_EQ(First, Second);
  EXPECT_EQ(First.size(), 12u);

  // Other seeds interleave otherwise (at least one of a handful).
  bool SawOther = false;
  // Two seeds may pick the same interleaving by chance, so the loop tries up to six and stops at
  // the first that differs.
  for (uint64_t Seed = 1; Seed <= 6 && !SawOther; Seed++) {
    std::vector<uint32_t> Other;
    auto C = RunLockedAppends(Cpus, Seed, &Other);
    SawOther = !(C.Log == A.Log);
  }
  EXPECT_TRUE(SawOther);
}

// Port writes are switch points too: two processors writing the debug port
// interleave, the same way for the same seed.
TEST_F(ProcessorsFixture, DeterministicModeSwitchesAtPortAccesses)
{
  auto Run = [&](uint64_t Seed) {
    std::vector<uint32_t> Order;
    auto Result = Cpus.RunDeterministic(Seed, 1000, [&] {
      for (uint32_t Index : {1u, 2u}) {
        Cpus.Start(Index, [&Order, Index] {
          for (int Round = 0; Round < 8; Round++) {
            Order.push_back(Index);  // one processor runs at a time
            // The switch can come only after this write has completed, so each append and its
            // write belong to the same turn.
            HwIoWrite(0x80, 1, Index);
          }
        });
      }
      Cpus.WaitAll();
    });
    EXPECT_FALSE(Result.Deadlock);
    return Order;
  };
  std::vector<uint32_t> First = Run(5);
  EXPECT_EQ(First, Run(5));
  ASSERT_EQ(First.size(), 16u);
  size_t Switches = 0;
  for (size_t Index = 1; Index < First.size(); Index++) {
    Switches += First[Index] != First[Index - 1] ? 1 : 0;
  }
  // One switch would just mean that one processor finished before the other began; more than one
  // proves they interleaved.
  EXPECT_GT(Switches, 1u);
}

TEST_F(ProcessorsFixture, DeterministicModeReportsAPlantedDeadlock)
{
  SPIN_LOCK A, B;
  InitializeSpinLock(&A);
  InitializeSpinLock(&B);
  volatile UINT32 Holding = 0;
  // Each processor takes one lock, waits until the other holds its lock,
  // then asks for the other one: a lock-order inversion that always hangs.
  auto TakeBoth = [&](SPIN_LOCK *FirstLock, SPIN_LOCK *SecondLock) {
    AcquireSpinLock(FirstLock);
    InterlockedIncrement(&Holding);
    // Neither goes on until both hold their first lock, so the hang does not depend on the seed.
    while (Holding < 2) {
      HwCpuPause();
    }
    // Neither processor gets past this line, and neither releases its first lock.
    AcquireSpinLock(SecondLock);
  };
  auto Result = Cpus.RunDeterministic(7, 500, [&] {
    Cpus.Start(1, [&] { TakeBoth(&A, &B); });
    Cpus.Start(2, [&] { TakeBoth(&B, &A); });
    Cpus.WaitAll();
  });
  EXPECT_TRUE(Result.Deadlock);
  EXPECT_NE(Result.Message.find("deadlock"), std::string::npos);
  // The stopped jobs must be unwound, not left spinning on locks that are local to this test.
  EXPECT_FALSE(Cpus.IsBusy(1));
  EXPECT_FALSE(Cpus.IsBusy(2));

  // The processors take work again after the stopped run.
  std::atomic<int> Ran{0};
  Cpus.Start(1, [&] { Ran++; });
  Cpus.Wait(1);
  EXPECT_EQ(Ran.load(), 1);
}

}  // namespace
