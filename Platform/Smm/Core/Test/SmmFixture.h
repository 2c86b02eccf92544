// A small machine for SMM tests: RAM with an SMRAM range, eight processors
// on the virtual clock, the SMM core, and the simulated platform whose port
// model raises the software SMI on a write to port 0xB2 (0xB3 holds the
// data byte).
#pragma once

#include "PhysicalMemory.h"
#include "Processors.h"
#include "ScheduledPlatform.h"
#include "SimulatedPlatform.h"
#include "SmmCore.h"
#include "VirtualClock.h"

#include <gtest/gtest.h>

#include <functional>

namespace SmmTest {

inline Machine::ProcessorTopology EightProcessors()
{
  Machine::ProcessorTopology T;
  T.Sockets = 2;
  T.CoresPerSocket = 2;
  T.ThreadsPerCore = 2;
  return T;
}

struct SmmMachine {
  static constexpr uint64_t RamBase = 0x40000000;
  static constexpr uint64_t RamSize = 0x2000000;
  static constexpr uint64_t SmramBase = 0x41000000;
  static constexpr uint64_t SmramSize = 0x800000;

  explicit SmmMachine(const Machine::ProcessorTopology &Topology = EightProcessors())
      : Memory(MapRam()),
        Cpus(Topology, &Clock),
        Core(Cpus, *Memory, SmramBase, SmramSize),
        Platform(Clock, *Memory),
        Scheduled(Platform, Cpus)
  {
    Core.ConnectPlatform(Platform);
    Machine::SetCpuBackend(&Cpus);
    Machine::SetPlatformBackend(&Scheduled);
  }
  ~SmmMachine()
  {
    Cpus.WaitAll();
    Machine::SetPlatformBackend(nullptr);
    Machine::SetCpuBackend(nullptr);
  }

  static std::unique_ptr<Machine::PhysicalMemory> MapRam()
  {
    auto Ram = std::make_unique<Machine::PhysicalMemory>();
    std::string Error;
    if (!Ram->Map(RamBase, RamSize, &Error)) {
      ADD_FAILURE() << Error;
    }
    return Ram;
  }

  EFI_SMM_SYSTEM_TABLE2 *Smst() { return Core.Smst(); }

  template <typename T>
  T *Locate(EFI_GUID &Guid)
  {
    VOID *Interface = nullptr;
    EXPECT_EQ(Smst()->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<T *>(Interface);
  }

  // Runs Fn on processor Index and waits for it.
  void On(uint32_t Index, const std::function<void()> &Fn)
  {
    Cpus.Start(Index, Fn);
    Cpus.Wait(Index);
  }

  Machine::VirtualClock Clock;
  std::unique_ptr<Machine::PhysicalMemory> Memory;
  Machine::Processors Cpus;
  Smm::SmmCore Core;
  Machine::SimulatedPlatform Platform;
  Machine::ScheduledPlatform Scheduled;
};

}  // namespace SmmTest
