// The model-specific registers of one simulated processor.
//
// Every index can be read and written and keeps what was written last
// (a real processor faults on most unknown indices; the simulation stores
// them so that device models and tests can look).  The architectural
// machine-check registers behave as on hardware where drivers rely on it:
// MCG_CAP is read-only.  Device models hook index ranges to compute reads or
// react to writes (a write-1-to-clear status, an error injection).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Machine {

// Architectural MSR indices the simulation knows by name.
inline constexpr uint32_t MSR_IA32_TIME_STAMP_COUNTER = 0x10;
inline constexpr uint32_t MSR_IA32_APIC_BASE = 0x1B;
inline constexpr uint32_t MSR_IA32_MCG_CAP = 0x179;
inline constexpr uint32_t MSR_IA32_MCG_STATUS = 0x17A;
inline constexpr uint32_t MSR_IA32_MCG_CTL = 0x17B;
inline constexpr uint32_t MSR_IA32_MC0_CTL2 = 0x280;
inline constexpr uint32_t MSR_IA32_MC0_CTL = 0x400;
inline constexpr uint32_t MSR_X2APIC_FIRST = 0x800;
inline constexpr uint32_t MSR_X2APIC_LAST = 0x8FF;

inline constexpr uint32_t McBankCtl(uint32_t Bank) { return MSR_IA32_MC0_CTL + 4 * Bank; }
inline constexpr uint32_t McBankStatus(uint32_t Bank) { return MSR_IA32_MC0_CTL + 4 * Bank + 1; }
inline constexpr uint32_t McBankAddr(uint32_t Bank) { return MSR_IA32_MC0_CTL + 4 * Bank + 2; }
inline constexpr uint32_t McBankMisc(uint32_t Bank) { return MSR_IA32_MC0_CTL + 4 * Bank + 3; }
inline constexpr uint32_t McBankCtl2(uint32_t Bank) { return MSR_IA32_MC0_CTL2 + Bank; }

// IA32_APIC_BASE bits.
inline constexpr uint64_t APIC_BASE_BSP = 1ULL << 8;
inline constexpr uint64_t APIC_BASE_EXTD = 1ULL << 10;
inline constexpr uint64_t APIC_BASE_EN = 1ULL << 11;
inline constexpr uint64_t APIC_BASE_ADDRESS_MASK = 0x000FFFFFFFFFF000ULL;

// MCG_CAP bits.
inline constexpr uint64_t MCG_CAP_COUNT_MASK = 0xFF;
inline constexpr uint64_t MCG_CTL_P = 1ULL << 8;
inline constexpr uint64_t MCG_CMCI_P = 1ULL << 10;
inline constexpr uint64_t MCG_SER_P = 1ULL << 24;

class MsrFile {
 public:
  // A read hook returns the value to read, or nothing to read the stored one.
  using ReadHook = std::function<std::optional<uint64_t>(uint32_t Index)>;
  // A write hook returns true when it consumed the write; otherwise the value
  // is stored as usual.
  using WriteHook = std::function<bool(uint32_t Index, uint64_t Value)>;

  MsrFile() = default;
  MsrFile(const MsrFile &) = delete;
  MsrFile &operator=(const MsrFile &) = delete;

  // The processor's own accesses (RDMSR/WRMSR), through the hooks.
  uint64_t Read(uint32_t Index);
  void Write(uint32_t Index, uint64_t Value);

  // Host-side access that bypasses hooks and read-only rules: how a device
  // model or a test sets up state (a logged error in a bank, the capability).
  uint64_t Peek(uint32_t Index) const;
  void Poke(uint32_t Index, uint64_t Value);

  void OnRead(uint32_t First, uint32_t Last, ReadHook Hook);
  void OnWrite(uint32_t First, uint32_t Last, WriteHook Hook);

  uint64_t ReadCount() const;
  uint64_t WriteCount() const;

 private:
  template <typename Hook>
  struct Range {
    uint32_t First, Last;
    Hook Fn;
  };
  // The most recently added hook covering Index, or an empty one.
  template <typename Hook>
  static Hook Find(const std::vector<Range<Hook>> &Hooks, uint32_t Index)
  {
    for (const auto &R : Hooks) {
      if (Index >= R.First && Index <= R.Last) {
        return R.Fn;
      }
    }
    return Hook();
  }
  bool IsReadOnly(uint32_t Index) const { return Index == MSR_IA32_MCG_CAP; }

  mutable std::mutex Lock_;
  std::map<uint32_t, uint64_t> Values_;
  std::vector<Range<ReadHook>> ReadHooks_;
  std::vector<Range<WriteHook>> WriteHooks_;
  uint64_t Reads_ = 0, Writes_ = 0;
};

}  // namespace Machine
