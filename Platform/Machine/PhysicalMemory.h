// Simulated RAM, mapped into the host process at its own physical addresses.
//
// Firmware runs identity-mapped: a pointer to allocated memory is its
// physical address, and DMA structures, ACPI tables and the NVS area hold
// such addresses.  The simulation keeps that property by mapping each RAM
// range of the board at the same host virtual address.  Memory below 1 MiB
// cannot be mapped at its own address in a host process; it lives in a
// separate buffer reached through HwLegacyMemRead/HwLegacyMemWrite.
//
// AddressSanitizer reserves host addresses from 0x7FFF8000 up, so a board
// that must also run under the asan preset keeps its RAM below that limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Machine {

struct RamRange {
  uint64_t Base;
  uint64_t Size;
};

class PhysicalMemory {
 public:
  static constexpr uint64_t LegacyLimit = 0x100000;        // 1 MiB
  static constexpr uint64_t SanitizerSafeLimit = 0x7FFF0000;

  PhysicalMemory();
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  // Maps [Base, Base + Size) as zero-filled RAM.  Base and Size are page
  // aligned and Base is at least 1 MiB.  Pages are committed when touched.
  // Fails (with a reason) when the host already uses part of the range.
  bool Map(uint64_t Base, uint64_t Size, std::string *Error = nullptr);
  // The same, backed by a shared file (the QEMU backend's guest RAM).
  bool MapFile(uint64_t Base, uint64_t Size, int Fd, uint64_t FileOffset, std::string *Error = nullptr);

  // True when [Address, Address + Length) lies wholly inside one mapped range.
  bool Contains(uint64_t Address, uint64_t Length) const;
  const std::vector<RamRange> &Ranges() const { return Ranges_; }

  // The first MiB (real-mode memory: IVT, BIOS data area, EBDA, legacy
  // video and option-ROM regions).
  uint8_t *Legacy() { return Legacy_.data(); }
  void ReadLegacy(uint32_t Address, void *Buffer, uint32_t Length) const;
  void WriteLegacy(uint32_t Address, const void *Buffer, uint32_t Length);

 private:
  std::vector<RamRange> Ranges_;
  std::vector<uint8_t> Legacy_;
};

}  // namespace Machine
