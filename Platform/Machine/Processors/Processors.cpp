/*
 * Runs simulated processors on host threads, routes CPU operations to the calling thread's
 * processor and can repeat a seeded interleaving. Start queues work, WorkerLoop runs it and
 * signals Changed_, and Wait blocks until a processor is idle. Under RunDeterministic a baton in
 * Sched_ names the slot allowed to run; SchedulePoint counts spins and PassBaton draws the next
 * slot. Lock_ guards the queues and the scheduler, so it must not be held when entering work or a
 * scheduling point. IPIs go from an APIC's sink through DeliverIpi to the target APICs and a log
 * under IpiLock_.
 */
#include "Processors.h"

#include <Hw/HwSchedule.h>

#include <chrono>
#include <exception>
#include <iterator>

namespace Machine {

namespace {

// Owner tells apart several Processors objects in one process: a worker of one counts as an
// outside thread, slot 0, in another.
struct ThreadIdentity {
  const Processors *Owner = nullptr;
  uint32_t Index = 0;
};
thread_local ThreadIdentity tIdentity;

int SlotToId(int Slot) { return Slot - 1; }

// How far one polling step of a waiting boot processor moves the clock when
// its wait has a timeout: the wait itself is time passing.
constexpr uint64_t PollStepNs = 1'000'000;
constexpr uint64_t DeterministicPollStepNs = 1'000;

}  // namespace

Processors::Processors(const ProcessorTopology &Topology, VirtualClock *Clock) : Topology_(Topology), Clock_(Clock)
{
  uint32_t Index = 0;
  for (uint32_t Package = 0; Package < Topology.Sockets; Package++) {
    for (uint32_t Core = 0; Core < Topology.CoresPerSocket; Core++) {
      for (uint32_t Thread = 0; Thread < Topology.ThreadsPerCore; Thread++) {
        // Processors_ and Workers_ grow together, so one index addresses both. Absent processors
        // get entries too, which keeps the numbering free of gaps.
        Processors_.push_back(std::make_unique<Processor>(Index, Package, Core, Thread, Topology));
        Workers_.push_back(std::make_unique<Worker>());
        Index++;
      }
    }
  }
  for (uint32_t Absent : Topology.AbsentProcessors) {
    // The boot processor is the one running this code: it cannot be absent.
    if (Absent != 0 && Absent < Processors_.size()) {
      Processors_[Absent]->Present = false;
    }
  }
  for (auto &P : Processors_) {
    P->Apic.SetIpiSink([this](uint32_t Source, uint64_t Icr, bool X2Apic) { DeliverIpi(Source, Icr, X2Apic); });
  }
}

Processors::~Processors()
{
  {
    // Queued items are dropped, but an item already running is left to finish. The joins below
    // happen after Lock_ is released, because a worker needs it to leave its loop.
    std::lock_guard<std::mutex> Guard(Lock_);
    Stopping_ = true;
    for (auto &W : Workers_) {
      W->Queue.clear();
      W->Wake.notify_all();
    }
  }
  for (auto &W : Workers_) {
    if (W->Thread.joinable()) {
      W->Thread.join();
    }
  }
  if (GetCpuBackend() == this) {
    SetCpuBackend(nullptr);
  }
}

uint32_t Processors::CurrentIndex() const { return tIdentity.Owner == this ? tIdentity.Index : 0; }

int Processors::CurrentSlot() const { return tIdentity.Owner == this ? static_cast<int>(tIdentity.Index) + 1 : 0; }

void Processors::Start(uint32_t Index, std::function<void()> Work)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  Worker &W = *Workers_.at(Index);
  // Work offered during shutdown or after a stopped run is dropped silently, so the queues can
  // drain.
  if (Stopping_ || (Sched_.Active && Sched_.Stopped)) {
    return;
  }
  // The thread is created under Lock_ and blocks on it at the top of WorkerLoop, so it first looks
  // at the queue after the item is in place.
  if (!W.Thread.joinable()) {
    W.Thread = std::thread(&Processors::WorkerLoop, this, Index);
  }
  W.Queue.push_back(std::move(Work));
  if (Sched_.Active) {
    int Slot = static_cast<int>(Index) + 1;
    // The slot becomes eligible for the baton before its thread has woken. That is harmless, since
    // WaitForBaton tests the state before sleeping. emplace keeps the spin count of a slot that is
    // already live.
    Sched_.Pending[Slot]++;
    Sched_.Live.emplace(Slot, 0);
  }
  W.Wake.notify_one();
}

bool Processors::IsBusy(uint32_t Index) const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  const Worker &W = *Workers_.at(Index);
  return W.Running || !W.Queue.empty();
}

void Processors::WorkerLoop(uint32_t Index)
{
  tIdentity = ThreadIdentity{this, Index};
  const int Slot = static_cast<int>(Index) + 1;
  Worker &W = *Workers_[Index];
  std::unique_lock<std::mutex> Guard(Lock_);
  for (;;) {
    W.Wake.wait(Guard, [&] { return Stopping_ || !W.Queue.empty(); });
    // An empty queue after the wait means Stopping_ is set, the one way out of this loop.
    if (W.Queue.empty()) {
      return;
    }
    std::function<void()> Work = std::move(W.Queue.front());
    W.Queue.pop_front();
    W.Running = true;
    const bool Scheduled = Sched_.Active && Sched_.Pending.count(Slot) != 0;
    try {
      if (Scheduled) {
        // Waiting inside the try lets a stopped run end this item through the handler below,
        // before Work has begun.
        WaitForBaton(Guard, Slot);
      }
      Guard.unlock();
      Work();
      Guard.lock();
    } catch (const std::exception &Error) {
      // WaitForBaton throws with the lock held, Work without it; the bookkeeping below needs it
      // held in both cases.
      if (!Guard.owns_lock()) {
        Guard.lock();
      }
      LastFault_ = Error.what();
    }
    W.Running = false;
    if (Scheduled && Sched_.Active) {
      auto It = Sched_.Pending.find(Slot);
      // The slot stays live until its last item is done. Removing it too late would let the baton
      // go to a thread that is only waiting for new work.
      if (It != Sched_.Pending.end() && --It->second == 0) {
        Sched_.Pending.erase(It);
        Sched_.Live.erase(Slot);
      }
      if (Sched_.Running == Slot && !Sched_.Stopped) {
        // Passes the baton without waiting for it back, since this thread returns to its queue. A
        // further item asks for the baton again.
        PassBaton(Guard, Slot, false);
      }
    }
    Changed_.notify_all();
  }
}

bool Processors::Wait(uint32_t Index, uint64_t Deadline)
{
  auto Busy = [&] { return Workers_[Index]->Running || !Workers_[Index]->Queue.empty(); };
  // The item making this call keeps Running true, so the wait could never end.
  if (CurrentSlot() == static_cast<int>(Index) + 1) {
    throw std::logic_error("a processor cannot wait for its own work");
  }
  // Without a clock a deadline cannot pass, so it is ignored and the wait is unbounded.
  const bool HasDeadline = Deadline != UINT64_MAX && Clock_ != nullptr;
  if (Deterministic()) {
    for (;;) {
      {
        std::lock_guard<std::mutex> Guard(Lock_);
        if (!Busy()) {
          return true;
        }
      }
      if (HasDeadline) {
        uint64_t Now = Clock_->Now();
        if (Now >= Deadline) {
          return false;
        }
        // The last step is cut to fit: with 400 ns left it asks for 400, not 1000. Reporting
        // Progress keeps a wait that will time out from counting towards a deadlock.
        Clock_->Advance(std::min(DeterministicPollStepNs, Deadline - Now));
        SchedulePoint(ScheduleKind::Progress);
      } else {
        SchedulePoint(ScheduleKind::Spin);
      }
    }
  }
  std::unique_lock<std::mutex> Guard(Lock_);
  while (Busy()) {
    if (!HasDeadline) {
      Changed_.wait(Guard);
      continue;
    }
    uint64_t Now = Clock_->Now();
    if (Now >= Deadline) {
      return false;
    }
    // Sleeps for up to 1 ms of host time, or until something changes, and charges the virtual
    // clock only if the processor is still busy. Lock_ is released around Advance so that workers
    // can finish meanwhile.
    Changed_.wait_for(Guard, std::chrono::nanoseconds(PollStepNs));
    if (Busy()) {
      Guard.unlock();
      Clock_->Advance(std::min(PollStepNs, Deadline - Now));
      Guard.lock();
    }
  }
  return true;
}

void Processors::WaitAll()
{
  for (uint32_t Index = 0; Index < Count(); Index++) {
    if (CurrentSlot() != static_cast<int>(Index) + 1) {
      Wait(Index);
    }
  }
}

void Processors::Broadcast(const std::function<void(uint32_t Index)> &Work)
{
  const uint32_t Self = CurrentIndex();
  // An outside thread also reports index 0 but is not processor 0's worker. In that case processor
  // 0 gets its share through the queue like the others.
  const bool SelfIsWorker = CurrentSlot() != 0;
  for (uint32_t Index = 0; Index < Count(); Index++) {
    if (!Processors_[Index]->Present || (SelfIsWorker && Index == Self)) {
      continue;
    }
    Start(Index, [&Work, Index] { Work(Index); });
  }
  if (SelfIsWorker) {
    Work(Self);
  }
  for (uint32_t Index = 0; Index < Count(); Index++) {
    if (Processors_[Index]->Present && !(SelfIsWorker && Index == Self)) {
      Wait(Index);
    }
  }
}

std::string Processors::LastFault() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return LastFault_;
}

// ---- Deterministic mode ----

bool Processors::Deterministic() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return Sched_.Active;
}

void Processors::WaitForBaton(std::unique_lock<std::mutex> &Guard, int Self)
{
  Changed_.wait(Guard, [&] { return Sched_.Running == Self || Sched_.Stopped; });
  if (Sched_.Stopped) {
    throw SimulationStopped(Sched_.Reason);
  }
}

void Processors::PassBaton(std::unique_lock<std::mutex> &Guard, int Self, bool Wait)
{
  if (Sched_.Live.empty()) {
    return;
  }
  // Live is ordered by slot, so equal draws pick equal slots and a seed can be repeated. With
  // slots 0, 2 and 5 live, a draw of 7 gives 7 % 3 = 1, which is slot 2.
  auto It = Sched_.Live.begin();
  std::advance(It, static_cast<long>(Sched_.Random() % Sched_.Live.size()));
  int Next = It->first;
  if (Next != Sched_.Running) {
    Sched_.Log.push_back({Sched_.Steps, SlotToId(Sched_.Running), SlotToId(Next)});
  }
  Sched_.Running = Next;
  Changed_.notify_all();
  if (Wait && Next != Self) {
    WaitForBaton(Guard, Self);
  }
}

void Processors::SchedulePoint(ScheduleKind Kind)
{
  std::unique_lock<std::mutex> Guard(Lock_);
  if (!Sched_.Active) {
    Guard.unlock();
    if (Kind == ScheduleKind::Spin) {
      std::this_thread::yield();
    }
    return;
  }
  // Each thread of a stopped run unwinds at its next scheduling point.
  if (Sched_.Stopped) {
    throw SimulationStopped(Sched_.Reason);
  }
  const int Self = CurrentSlot();
  auto Me = Sched_.Live.find(Self);
  if (Sched_.Running != Self || Me == Sched_.Live.end()) {
    return;  // a thread outside the run (not a processor started in it)
  }
  Sched_.Steps++;
  if (Kind == ScheduleKind::Progress) {
    Me->second = 0;
  } else if (Kind == ScheduleKind::Spin) {
    Me->second++;
    bool AllSpinning = true;
    // One slot below the limit is enough to go on. With a limit of 3, counts of 3 and 2 continue;
    // one more spin by the second slot ends the run. Neutral steps leave the counts alone.
    for (const auto &[Slot, Spins] : Sched_.Live) {
      if (Spins < Sched_.SpinLimit) {
        AllSpinning = false;
        break;
      }
    }
    if (AllSpinning) {
      Sched_.Stopped = true;
      Sched_.Reason = "deadlock: " + std::to_string(Sched_.Live.size()) + " processors spun " +
                      std::to_string(Sched_.SpinLimit) + " steps without progress at step " +
                      std::to_string(Sched_.Steps);
      // Work not begun yet must not run once the run is over.
      for (auto &W : Workers_) {
        W->Queue.clear();
      }
      Changed_.notify_all();
      throw SimulationStopped(Sched_.Reason);
    }
  }
  PassBaton(Guard, Self, true);
}

DeterministicResult Processors::RunDeterministic(uint64_t Seed, uint64_t SpinLimit,
                                                 const std::function<void()> &Body)
{
  // Earlier work has no Pending entry and would run without the baton, so it must finish before
  // Active is set.
  WaitAll();
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Sched_ = Scheduler{};
    Sched_.Active = true;
    Sched_.Random.seed(Seed);
    // With a limit of 0 the very first spin would pass for a deadlock.
    Sched_.SpinLimit = SpinLimit == 0 ? 1 : SpinLimit;
    Sched_.Running = 0;
    Sched_.Live.emplace(0, 0);
  }
  std::exception_ptr Failure;
  try {
    Body();
    // Let every processor started in the run finish inside it.
    for (;;) {
      bool AnyBusy = false;
      {
        std::lock_guard<std::mutex> Guard(Lock_);
        for (auto &W : Workers_) {
          AnyBusy = AnyBusy || W->Running || !W->Queue.empty();
        }
      }
      if (!AnyBusy) {
        break;
      }
      // Gives the baton away so that the workers can finish. Counting as a spin lets a deadlock
      // among them still be detected.
      SchedulePoint(ScheduleKind::Spin);
    }
  } catch (const SimulationStopped &) {
    // Reported below when the scheduler stopped the run; rethrown otherwise.
    Failure = std::current_exception();
  } catch (...) {
    Failure = std::current_exception();
  }

  std::unique_lock<std::mutex> Guard(Lock_);
  if (Failure && !Sched_.Stopped) {
    // Anything else ends the run as well: release the other threads.
    Sched_.Stopped = true;
    Sched_.Reason = "run ended by an error on the boot processor";
    for (auto &W : Workers_) {
      W->Queue.clear();
    }
    Changed_.notify_all();
  }
  // Waiting releases Lock_ so that workers can unwind. Sched_ may be reset only when all are idle,
  // because they still read it after their work ends.
  Changed_.wait(Guard, [&] {
    for (auto &W : Workers_) {
      if (W->Running || !W->Queue.empty()) {
        return false;
      }
    }
    return true;
  });
  DeterministicResult Result;
  // The reason's prefix is what identifies a deadlock, so the text built in SchedulePoint must
  // keep starting with this word.
  Result.Deadlock = Sched_.Stopped && Sched_.Reason.rfind("deadlock", 0) == 0;
  Result.Message = Sched_.Reason;
  Result.Steps = Sched_.Steps;
  Result.Log = std::move(Sched_.Log);
  Sched_ = Scheduler{};
  Guard.unlock();
  // A deadlock is returned as a result; other failures reach the caller as the original exception,
  // after the scheduler is reset.
  if (Failure && !Result.Deadlock) {
    std::rethrow_exception(Failure);
  }
  return Result;
}

// ---- Local APIC ----

void Processors::DeliverIpi(uint32_t Source, uint64_t Icr, bool X2Apic)
{
  IpiRecord Record;
  Record.Source = Source;
  Record.Vector = static_cast<uint8_t>(Icr & LOCAL_APIC_ICR_VECTOR_MASK);
  Record.DeliveryMode = static_cast<uint8_t>((Icr >> LOCAL_APIC_ICR_DELIVERY_MODE_SHIFT) & 7);
  Record.Shorthand = static_cast<uint8_t>((Icr >> LOCAL_APIC_ICR_SHORTHAND_SHIFT) & 3);
  // An ICR of 0x0300000000000030 names destination 3 in xAPIC mode, but 0x03000000 in x2APIC mode,
  // where the field is 32 bits wide.
  Record.Destination = X2Apic ? static_cast<uint32_t>(Icr >> 32) : static_cast<uint32_t>((Icr >> 56) & 0xFF);
  Record.X2Apic = X2Apic;
  const uint32_t Broadcast = X2Apic ? 0xFFFFFFFFU : 0xFFU;
  for (auto &P : Processors_) {
    if (!P->Present) {
      continue;
    }
    bool Hit = false;
    switch (Record.Shorthand) {
      case LOCAL_APIC_DESTINATION_SHORTHAND_SELF:
        Hit = P->Index == Source;
        break;
      case LOCAL_APIC_DESTINATION_SHORTHAND_ALL_INCLUDING_SELF:
        Hit = true;
        break;
      case LOCAL_APIC_DESTINATION_SHORTHAND_ALL_EXCLUDING_SELF:
        Hit = P->Index != Source;
        break;
      default:
        Hit = Record.Destination == Broadcast || P->ApicId == Record.Destination;
        break;
    }
    if (Hit) {
      Record.Targets.push_back(P->Index);
      // Other delivery modes, such as INIT or NMI, are logged with their targets but not passed to
      // the APIC.
      if (Record.DeliveryMode == LOCAL_APIC_DELIVERY_MODE_FIXED ||
          Record.DeliveryMode == LOCAL_APIC_DELIVERY_MODE_LOWEST_PRIORITY) {
        P->Apic.Accept(Record.Vector);
      }
    }
  }
  std::lock_guard<std::mutex> Guard(IpiLock_);
  Ipis_.push_back(std::move(Record));
}

std::vector<IpiRecord> Processors::IpiLog() const
{
  std::lock_guard<std::mutex> Guard(IpiLock_);
  return Ipis_;
}

void Processors::ClearIpiLog()
{
  std::lock_guard<std::mutex> Guard(IpiLock_);
  Ipis_.clear();
}

uint64_t Processors::ApicMmioRead(uint64_t Address, uint8_t Width)
{
  Processor &P = Current();
  // An address below the base wraps to a huge offset, so the single comparison with the page size
  // rejects both sides. Such reads return all ones, not cut to Width.
  uint64_t Offset = Address - P.ApicBase();
  uint64_t Value = ~0ULL;
  // In x2APIC mode the page is not decoded.
  if (Offset < XApicMmioSize && !P.X2ApicMode()) {
    uint32_t Register = P.Apic.ReadRegister(static_cast<uint32_t>(Offset & ~0xFULL), false);
    // A one-byte read at offset 0x21 fetches register 0x20 and shifts it right by 8 bits.
    Value = Register >> ((Offset & 3) * 8);
    if (Width < 4) {
      Value &= (1ULL << (Width * 8)) - 1;
    }
  }
  return Value;
}

void Processors::ApicMmioWrite(uint64_t Address, uint8_t Width, uint64_t Value)
{
  Processor &P = Current();
  uint64_t Offset = Address - P.ApicBase();
  // Registers take aligned 32-bit writes only.
  if (Offset < XApicMmioSize && !P.X2ApicMode() && (Offset & 0xF) == 0 && Width >= 4) {
    P.Apic.WriteRegister(static_cast<uint32_t>(Offset), static_cast<uint32_t>(Value), false);
  }
}

// ---- CpuBackend ----

uint64_t Processors::Tsc() const
{
  if (Clock_ == nullptr) {
    return TscSteps_.fetch_add(1000) + 1000;  // no clock: each read moves on
  }
  // The product needs 128 bits: at 3 GHz, 64 bits would overflow after about 6 seconds of virtual
  // time.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(Clock_->Now()) * Topology_.TscHz / 1'000'000'000ULL);
}

uint64_t Processors::ReadMsr(uint32_t Index)
{
  uint64_t Value = Current().ReadMsr(Index, Tsc());
  // The access comes first, then the switch. Neutral keeps the spin count, so a loop that polls a
  // register and pauses can still be found deadlocked.
  SchedulePoint(ScheduleKind::Neutral);
  return Value;
}

void Processors::WriteMsr(uint32_t Index, uint64_t Value)
{
  Current().WriteMsr(Index, Value, Tsc());
  SchedulePoint(ScheduleKind::Progress);
}

CpuidResult Processors::Cpuid(uint32_t Leaf, uint32_t SubLeaf)
{
  CpuidResult Result = Current().Cpuid(Leaf, SubLeaf);
  SchedulePoint(ScheduleKind::Neutral);
  return Result;
}

void Processors::Pause()
{
  if (Topology_.PauseNs != 0 && Clock_ != nullptr) {
    Clock_->Advance(Topology_.PauseNs);
  }
  SchedulePoint(ScheduleKind::Spin);
}

void Processors::WriteBackInvalidate() { Current().WriteBackInvalidates++; }

void Processors::FlushCacheLine(uint64_t Address) { Current().FlushedLines++; }

void Processors::DeadLoop()
{
  // Throwing unwinds the simulated code: WorkerLoop records the message as the last fault, while
  // RunDeterministic passes it on when it is raised on its own thread.
  throw SimulationStopped("processor " + std::to_string(CurrentIndex()) + " stopped (CpuDeadLoop)");
}

void Processors::SetInterruptState(bool Enabled) { Current().InterruptsEnabled = Enabled; }

bool Processors::GetInterruptState() { return Current().InterruptsEnabled; }

uint64_t Processors::ReadTsc()
{
  Processor &P = Current();
  // Applies the same offset as a read of the TSC register, so both views agree, but adds no
  // scheduling point.
  return Tsc() + static_cast<uint64_t>(P.TscOffset.load());
}

}  // namespace Machine

extern "C" __attribute__((visibility("default"))) void HwSchedulePoint(BOOLEAN Progress)
{
  // The cast yields null when no backend or a different kind is installed, which makes the call do
  // nothing.
  if (auto *P = dynamic_cast<Machine::Processors *>(Machine::GetCpuBackend())) {
    P->SchedulePoint(Progress ? Machine::ScheduleKind::Progress : Machine::ScheduleKind::Spin);
  }
}
