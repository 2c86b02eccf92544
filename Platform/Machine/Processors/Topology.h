// The shape of the simulated processor complex: sockets, cores per socket,
// threads per core, and the facts the CPUID tables report.  The board
// description fills this in; tests build one directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Machine {

struct ProcessorTopology {
  uint32_t Sockets = 1;
  uint32_t CoresPerSocket = 1;
  uint32_t ThreadsPerCore = 1;
  // Processor numbers (see Processors) with no processor behind them: a
  // socket slot left empty or a thread that failed to start.
  std::vector<uint32_t> AbsentProcessors;

  // Machine-check banks per processor (MCG_CAP.Count).
  uint32_t McaBanks = 20;
  // CPUID leaf 1 EAX (family, model, stepping) and the vendor string of leaf 0.
  uint32_t Signature = 0x000506F1;
  std::string Vendor = "SimulatedCPU";
  bool Vmx = true;
  bool Smx = false;
  bool Turbo = true;
  bool X2Apic = true;
  // Time-stamp counter rate; the counter follows the virtual clock.
  uint64_t TscHz = 2'000'000'000;
  // Virtual time one PAUSE lets pass (0: none).  With it, a loop that
  // pauses until a timer moves on (a bounded wait on the PM timer or the
  // TSC) ends; without it only Stall moves the clock.  Off by default: a
  // pause then takes the clock's lock, and a clock callback (a periodic
  // SMI) that waits for a pausing processor would never return.  In the
  // deterministic mode a pause stays a spin step, so the deadlock limit must
  // exceed the longest timeout divided by this.
  uint64_t PauseNs = 0;

  uint32_t Count() const { return Sockets * CoresPerSocket * ThreadsPerCore; }
};

// Number of APIC-id bits a level with Count members takes.
constexpr uint32_t TopologyBits(uint32_t Count)
{
  uint32_t Bits = 0;
  while ((1U << Bits) < Count) {
    Bits++;
  }
  return Bits;
}

}  // namespace Machine
