/*
 * Models one logical processor's identity and the state software sees through CPUID and MSR
 * accesses. The constructor packs the topology position into an APIC id, seeds the APIC base and
 * the machine-check capability, then builds the CPUID table. Cpuid and SetCpuid share that table
 * under CpuidLock_. ReadMsr and WriteMsr send the x2APIC range to the local APIC, turn the
 * time-stamp counter into an offset and leave the rest to the MSR file.
 */
#include "Processor.h"

#include <cstring>

namespace Machine {

namespace {

// With 2 core bits and 1 thread bit, package 1, core 2, thread 1 becomes 8 | 4 | 1 = 13.
uint32_t ApicIdOf(uint32_t Package, uint32_t Core, uint32_t Thread, const ProcessorTopology &Topology)
{
  uint32_t ThreadBits = TopologyBits(Topology.ThreadsPerCore);
  uint32_t CoreBits = TopologyBits(Topology.CoresPerSocket);
  return (Package << (CoreBits + ThreadBits)) | (Core << ThreadBits) | Thread;
}

// Bytes keep their memory order, so on a little-endian host the first character lands in the low
// byte, as CPUID reports it. A short vendor string is padded with spaces.
uint32_t VendorWord(const std::string &Vendor, size_t Offset)
{
  char Bytes[4] = {' ', ' ', ' ', ' '};
  for (size_t Index = 0; Index < 4 && Offset + Index < Vendor.size(); Index++) {
    Bytes[Index] = Vendor[Offset + Index];
  }
  uint32_t Word;
  memcpy(&Word, Bytes, 4);
  return Word;
}

// Leaf 1 feature bits.
constexpr uint32_t CPUID1_ECX_SSE3 = 1U << 0;
constexpr uint32_t CPUID1_ECX_VMX = 1U << 5;
constexpr uint32_t CPUID1_ECX_SMX = 1U << 6;
constexpr uint32_t CPUID1_ECX_SSE4_2 = 1U << 20;
constexpr uint32_t CPUID1_ECX_X2APIC = 1U << 21;
constexpr uint32_t CPUID1_EDX_TSC = 1U << 4;
constexpr uint32_t CPUID1_EDX_MSR = 1U << 5;
constexpr uint32_t CPUID1_EDX_MCE = 1U << 7;
constexpr uint32_t CPUID1_EDX_APIC = 1U << 9;
constexpr uint32_t CPUID1_EDX_MCA = 1U << 14;
constexpr uint32_t CPUID1_EDX_CLFSH = 1U << 19;
constexpr uint32_t CPUID1_EDX_SSE2 = 1U << 26;
constexpr uint32_t CPUID1_EDX_HTT = 1U << 28;

}  // namespace

Processor::Processor(uint32_t Index, uint32_t Package, uint32_t Core, uint32_t Thread,
                     const ProcessorTopology &Topology)
    : Index(Index),
      Package(Package),
      Core(Core),
      Thread(Thread),
      ApicId(ApicIdOf(Package, Core, Thread, Topology)),
      Apic(Index, ApicIdOf(Package, Core, Thread, Topology))
{
  uint64_t ApicBaseMsr = LOCAL_APIC_DEFAULT_BASE | APIC_BASE_EN;
  if (Index == 0) {
    ApicBaseMsr |= APIC_BASE_BSP;
  }
  Msrs.Poke(MSR_IA32_APIC_BASE, ApicBaseMsr);
  // Poke is needed here because Write drops anything aimed at MCG_CAP. The mask keeps the bank
  // count in the low eight bits, clear of the flags.
  Msrs.Poke(MSR_IA32_MCG_CAP, (Topology.McaBanks & MCG_CAP_COUNT_MASK) | MCG_CTL_P | MCG_CMCI_P | MCG_SER_P);
  BuildCpuid(Topology);
}

void Processor::BuildCpuid(const ProcessorTopology &Topology)
{
  const uint32_t ThreadBits = TopologyBits(Topology.ThreadsPerCore);
  const uint32_t CoreBits = TopologyBits(Topology.CoresPerSocket);
  const uint32_t LogicalPerPackage = Topology.CoresPerSocket * Topology.ThreadsPerCore;

  // Software reads the vendor string from EBX, EDX, ECX, so offset 8 precedes offset 4 here. 0x0B
  // is the highest basic leaf reported.
  Cpuid_[{0, 0}] = {0x0B, VendorWord(Topology.Vendor, 0), VendorWord(Topology.Vendor, 8),
                    VendorWord(Topology.Vendor, 4)};

  uint32_t Ecx1 = CPUID1_ECX_SSE3 | CPUID1_ECX_SSE4_2;
  if (Topology.Vmx) Ecx1 |= CPUID1_ECX_VMX;
  if (Topology.Smx) Ecx1 |= CPUID1_ECX_SMX;
  if (Topology.X2Apic) Ecx1 |= CPUID1_ECX_X2APIC;
  uint32_t Edx1 = CPUID1_EDX_TSC | CPUID1_EDX_MSR | CPUID1_EDX_MCE | CPUID1_EDX_APIC | CPUID1_EDX_MCA |
                  CPUID1_EDX_CLFSH | CPUID1_EDX_SSE2;
  if (LogicalPerPackage > 1) Edx1 |= CPUID1_EDX_HTT;
  // EBX: initial APIC id, logical processors per package, CLFLUSH line size
  // in 8-byte units.
  uint32_t Ebx1 = ((ApicId & 0xFF) << 24) | ((LogicalPerPackage > 255 ? 255 : LogicalPerPackage) << 16) | (8 << 8);
  Cpuid_[{1, 0}] = {Topology.Signature, Ebx1, Ecx1, Edx1};

  // Leaf 4: L1 data, L1 instruction, L2 (per core), L3 (per package).
  struct Cache {
    uint32_t Type, Level, Ways, Sets, SharedBy;
  } Caches[] = {{1, 1, 8, 64, Topology.ThreadsPerCore},
                {2, 1, 8, 64, Topology.ThreadsPerCore},
                {3, 2, 16, 1024, Topology.ThreadsPerCore},
                {3, 3, 11, 2048 * Topology.CoresPerSocket, LogicalPerPackage}};
  for (uint32_t Sub = 0; Sub < 4; Sub++) {
    const Cache &C = Caches[Sub];
    // Counts are encoded minus one: 4 cores put 3 in the top field. The sharing field is a power
    // of two minus one, matching the width of an APIC id field.
    uint32_t Eax = ((Topology.CoresPerSocket - 1) << 26) | (((1U << TopologyBits(C.SharedBy)) - 1) << 14) |
                   (1U << 8) | (C.Level << 5) | C.Type;
    // 63 stands for a 64-byte line, so the 16-way, 1024-set L2 comes to 16 * 64 * 1024 bytes = 1
    // MiB.
    uint32_t Ebx = ((C.Ways - 1) << 22) | (63);
    Cpuid_[{4, Sub}] = {Eax, Ebx, C.Sets - 1, 0};
  }
  // Cache type 0 ends the list for software that walks the sub-leaves.
  Cpuid_[{4, 4}] = {0, 0, 0, 0};

  // Leaf 6: digital thermal sensor, turbo, hardware coordination feedback.
  Cpuid_[{6, 0}] = {1U | (Topology.Turbo ? 2U : 0U), 2, 1, 0};

  // Leaf 0x0B: x2APIC topology, SMT level then core level.
  Cpuid_[{0x0B, 0}] = {ThreadBits, Topology.ThreadsPerCore, 0 | (1U << 8), ApicId};
  // Shifting an x2APIC id right by this level's EAX removes the core and thread bits and leaves
  // the package number.
  Cpuid_[{0x0B, 1}] = {ThreadBits + CoreBits, LogicalPerPackage, 1 | (2U << 8), ApicId};
  Cpuid_[{0x0B, 2}] = {0, 0, 2, ApicId};

  Cpuid_[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  // 46 physical and 48 linear address bits.
  Cpuid_[{0x80000008, 0}] = {46 | (48 << 8), 0, 0, 0};
}

CpuidResult Processor::Cpuid(uint32_t Leaf, uint32_t SubLeaf) const
{
  std::lock_guard<std::mutex> Guard(CpuidLock_);
  // SetCpuid must fold the sub-leaf in the same way, or an override would be stored under a key
  // this lookup never uses.
  auto Key = std::make_pair(Leaf, HasSubLeaves(Leaf) ? SubLeaf : 0);
  auto It = Cpuid_.find(Key);
  if (It != Cpuid_.end()) {
    return It->second;
  }
  if (Leaf == 0x0B) {
    // Levels past the last are invalid: only the level number and the
    // x2APIC id are reported.
    return {0, 0, SubLeaf & 0xFF, ApicId};
  }
  return {0, 0, 0, 0};
}

void Processor::SetCpuid(uint32_t Leaf, uint32_t SubLeaf, CpuidResult Value)
{
  std::lock_guard<std::mutex> Guard(CpuidLock_);
  Cpuid_[std::make_pair(Leaf, HasSubLeaves(Leaf) ? SubLeaf : 0)] = Value;
}

uint64_t Processor::ReadMsr(uint32_t Index, uint64_t Tsc)
{
  if (Index >= MSR_X2APIC_FIRST && Index <= MSR_X2APIC_LAST) {
    return X2ApicMode() ? Apic.ReadMsr(Index) : 0;
  }
  if (Index == MSR_IA32_TIME_STAMP_COUNTER) {
    return Tsc + static_cast<uint64_t>(TscOffset.load());
  }
  return Msrs.Read(Index);
}

void Processor::WriteMsr(uint32_t Index, uint64_t Value, uint64_t Tsc)
{
  if (Index >= MSR_X2APIC_FIRST && Index <= MSR_X2APIC_LAST) {
    if (X2ApicMode()) {
      Apic.WriteMsr(Index, Value);
    }
    return;
  }
  if (Index == MSR_IA32_TIME_STAMP_COUNTER) {
    // Storing the difference lets the counter run on from Value: writing 100 at Tsc 1000 stores
    // -900, and a read at Tsc 1500 returns 600.
    TscOffset.store(static_cast<int64_t>(Value - Tsc));
    return;
  }
  Msrs.Write(Index, Value);
}

}  // namespace Machine
