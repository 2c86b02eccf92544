// The simulated processor complex: the CPU half of the hardware backend.
//
// Each processor has a host thread of its own, started the first time work
// is given to it; a thread-local "current processor" decides whose MSRs,
// CPUID, local APIC and save state an access reaches.  The host's main
// thread (and any thread that is not a processor's) acts as the boot
// processor, number 0.  Processor numbers run package by package, core by
// core, thread by thread.
//
// Deterministic mode (RunDeterministic) lets one thread run at a time and
// switches between them, chosen by a seeded generator, at atomics
// (HwSchedulePoint), pauses and register accesses (MSRs and CPUID here;
// ports and memory-mapped registers through ScheduledPlatform); the same
// seed gives the same interleaving.  When every running processor has only spun for the
// given number of steps the run stops and reports a deadlock.
#pragma once

#include "HwBackend.h"
#include "Processor.h"
#include "Topology.h"
#include "VirtualClock.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Machine {

// Thrown on a processor's thread to unwind it when the run is stopped (a
// detected deadlock, CpuDeadLoop).  Host code only; it is caught where the
// work was started.
class SimulationStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IpiRecord {
  uint32_t Source;          // processor number of the sender
  uint32_t Destination;     // APIC id field of the ICR
  uint8_t Shorthand;        // LOCAL_APIC_DESTINATION_SHORTHAND_*
  uint8_t Vector;
  uint8_t DeliveryMode;     // LOCAL_APIC_DELIVERY_MODE_*
  bool X2Apic;
  std::vector<uint32_t> Targets;  // processor numbers reached
};

enum class ScheduleKind { Neutral, Progress, Spin };

struct ScheduleSwitch {
  uint64_t Step;
  int From;  // -1: the boot thread, otherwise the processor whose thread ran
  int To;
  bool operator==(const ScheduleSwitch &) const = default;
};

struct DeterministicResult {
  bool Deadlock = false;
  std::string Message;
  uint64_t Steps = 0;
  std::vector<ScheduleSwitch> Log;
};

class Processors : public CpuBackend {
 public:
  explicit Processors(const ProcessorTopology &Topology, VirtualClock *Clock = nullptr);
  ~Processors() override;
  Processors(const Processors &) = delete;
  Processors &operator=(const Processors &) = delete;

  uint32_t Count() const { return static_cast<uint32_t>(Processors_.size()); }
  Processor &operator[](uint32_t Index) { return *Processors_.at(Index); }
  const ProcessorTopology &Topology() const { return Topology_; }
  VirtualClock *Clock() const { return Clock_; }

  // The processor the calling thread is.
  uint32_t CurrentIndex() const;
  Processor &Current() { return *Processors_[CurrentIndex()]; }

  // Queues Work on processor Index's thread; returns at once.
  void Start(uint32_t Index, std::function<void()> Work);
  // True while processor Index has queued or running work.
  bool IsBusy(uint32_t Index) const;
  // Waits until processor Index is idle.  With a deadline on the virtual
  // clock (nanoseconds) the waiter's polling moves the clock on and gives up
  // when it passes; returns false then.
  bool Wait(uint32_t Index, uint64_t Deadline = UINT64_MAX);
  void WaitAll();
  // Runs Work on every present processor at once (each on its own thread;
  // the caller's part inline when the caller is one of them) and waits.
  void Broadcast(const std::function<void(uint32_t Index)> &Work);
  // The message of the last exception that ended work on a processor thread.
  std::string LastFault() const;

  DeterministicResult RunDeterministic(uint64_t Seed, uint64_t SpinLimit, const std::function<void()> &Body);
  bool Deterministic() const;
  void SchedulePoint(ScheduleKind Kind);

  // IPIs sent through any local APIC, in order.
  std::vector<IpiRecord> IpiLog() const;
  void ClearIpiLog();

  // The xAPIC page, answered by the current processor's APIC (the platform
  // routes 0xFEE00000..0xFEE00FFF here, see LocalApicMmio).  No scheduling
  // point here: the platform calls this under its lock; ScheduledPlatform
  // adds the point once the access is done.
  static constexpr uint64_t XApicMmioBase = LOCAL_APIC_DEFAULT_BASE;
  static constexpr uint64_t XApicMmioSize = LOCAL_APIC_MMIO_SIZE;
  uint64_t ApicMmioRead(uint64_t Address, uint8_t Width);
  void ApicMmioWrite(uint64_t Address, uint8_t Width, uint64_t Value);

  // CpuBackend
  uint64_t ReadMsr(uint32_t Index) override;
  void WriteMsr(uint32_t Index, uint64_t Value) override;
  CpuidResult Cpuid(uint32_t Leaf, uint32_t SubLeaf) override;
  void Pause() override;
  void WriteBackInvalidate() override;
  void FlushCacheLine(uint64_t Address) override;
  [[noreturn]] void DeadLoop() override;
  void SetInterruptState(bool Enabled) override;
  bool GetInterruptState() override;
  uint64_t ReadTsc() override;

 private:
  struct Worker {
    std::thread Thread;
    std::deque<std::function<void()>> Queue;
    bool Running = false;
    std::condition_variable Wake;
  };

  // Scheduler slots: 0 is the boot thread, 1 + N the thread of processor N.
  struct Scheduler {
    bool Active = false;
    bool Stopped = false;
    std::string Reason;
    std::mt19937_64 Random;
    uint64_t SpinLimit = 0;
    uint64_t Steps = 0;
    int Running = 0;
    std::map<int, uint64_t> Live;      // slot -> consecutive spin steps
    std::map<int, uint32_t> Pending;   // slot -> work items not yet finished
    std::vector<ScheduleSwitch> Log;
  };

  void WorkerLoop(uint32_t Index);
  void DeliverIpi(uint32_t Source, uint64_t Icr, bool X2Apic);
  int CurrentSlot() const;
  // Deterministic-mode helpers; Lock_ held.
  void PassBaton(std::unique_lock<std::mutex> &Guard, int Self, bool Wait);
  void WaitForBaton(std::unique_lock<std::mutex> &Guard, int Self);
  uint64_t Tsc() const;

  ProcessorTopology Topology_;
  VirtualClock *Clock_;
  std::vector<std::unique_ptr<Processor>> Processors_;

  mutable std::mutex Lock_;
  std::condition_variable Changed_;   // work finished, baton moved
  std::vector<std::unique_ptr<Worker>> Workers_;
  bool Stopping_ = false;
  std::string LastFault_;
  Scheduler Sched_;
  mutable std::atomic<uint64_t> TscSteps_{0};

  mutable std::mutex IpiLock_;
  std::vector<IpiRecord> Ipis_;
};

}  // namespace Machine
