// One simulated logical processor: where it sits (package, core, thread),
// its APIC id, MSR file, CPUID table and local APIC.
#pragma once

#include "HwBackend.h"
#include "LocalApic.h"
#include "MsrFile.h"
#include "Topology.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace Machine {

class Processor {
 public:
  Processor(uint32_t Index, uint32_t Package, uint32_t Core, uint32_t Thread, const ProcessorTopology &Topology);
  Processor(const Processor &) = delete;
  Processor &operator=(const Processor &) = delete;

  const uint32_t Index;
  const uint32_t Package;
  const uint32_t Core;
  const uint32_t Thread;
  const uint32_t ApicId;
  bool Present = true;

  MsrFile Msrs;
  LocalApic Apic;

  // CPUID as the processor answers it.  Leaves 4 and 0x0B are indexed by
  // sub-leaf; every other leaf ignores it.
  CpuidResult Cpuid(uint32_t Leaf, uint32_t SubLeaf) const;
  void SetCpuid(uint32_t Leaf, uint32_t SubLeaf, CpuidResult Value);

  // RDMSR/WRMSR with the architectural side effects: the TSC, the x2APIC
  // range (only while x2APIC mode is on; otherwise it reads 0 and drops
  // writes, where hardware would fault).
  uint64_t ReadMsr(uint32_t Index, uint64_t Tsc);
  void WriteMsr(uint32_t Index, uint64_t Value, uint64_t Tsc);

  bool X2ApicMode() const { return (Msrs.Peek(MSR_IA32_APIC_BASE) & APIC_BASE_EXTD) != 0; }
  uint64_t ApicBase() const { return Msrs.Peek(MSR_IA32_APIC_BASE) & APIC_BASE_ADDRESS_MASK; }

  std::atomic<bool> InterruptsEnabled{false};
  std::atomic<uint64_t> WriteBackInvalidates{0};
  std::atomic<uint64_t> FlushedLines{0};
  std::atomic<int64_t> TscOffset{0};

 private:
  static bool HasSubLeaves(uint32_t Leaf) { return Leaf == 4 || Leaf == 0x0B || Leaf == 7; }
  void BuildCpuid(const ProcessorTopology &Topology);

  mutable std::mutex CpuidLock_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> Cpuid_;
};

}  // namespace Machine
