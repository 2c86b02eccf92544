/*
 * Backs simulated RAM with host mappings placed at the same numeric addresses, and keeps the first
 * MiB in an ordinary byte buffer. Map goes through MapFile, which checks a request against the
 * recorded ranges, maps it and only then records it. Contains and the destructor read that same
 * record, so a range that failed to map is neither reported nor unmapped.
 */
#include "PhysicalMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace Machine {

namespace {

constexpr uint64_t PageMask = 0xFFF;

bool CheckRange(const std::vector<RamRange> &Ranges, uint64_t Base, uint64_t Size, std::string *Error)
{
  auto fail = [&](const std::string &Why) {
    if (Error != nullptr) {
      *Error = Why;
    }
    return false;
  };
  if (Size == 0 || (Base & PageMask) != 0 || (Size & PageMask) != 0) {
    return fail("RAM range not page aligned");
  }
  if (Base < PhysicalMemory::LegacyLimit) {
    return fail("RAM below 1 MiB is the legacy region");
  }
  // Must come before the overlap test, which relies on Base + Size not wrapping: Base
  // 0xFFFFFFFFFFFFF000 with Size 0x1000 sums to 0 and is refused here.
  if (Base + Size < Base) {
    return fail("RAM range wraps");
  }
  for (const RamRange &Range : Ranges) {
    // Both ranges are half-open, so neighbours may touch: RAM at 0x200000 is accepted next to a
    // range covering 0x100000 to 0x1FFFFF.
    if (Base < Range.Base + Range.Size && Range.Base < Base + Size) {
      return fail("RAM ranges overlap");
    }
  }
  return true;
}

}  // namespace

PhysicalMemory::PhysicalMemory() : Legacy_(LegacyLimit, 0) {}

PhysicalMemory::~PhysicalMemory()
{
  for (const RamRange &Range : Ranges_) {
    munmap(reinterpret_cast<void *>(Range.Base), Range.Size);
  }
}

bool PhysicalMemory::Map(uint64_t Base, uint64_t Size, std::string *Error)
{
  // A negative descriptor makes MapFile choose private anonymous memory.
  return MapFile(Base, Size, -1, 0, Error);
}

bool PhysicalMemory::MapFile(uint64_t Base, uint64_t Size, int Fd, uint64_t FileOffset, std::string *Error)
{
  if (!CheckRange(Ranges_, Base, Size, Error)) {
    return false;
  }
  // With plain MAP_FIXED, mmap would silently replace whatever the host already has at this
  // address.
  int Flags = MAP_FIXED_NOREPLACE | MAP_NORESERVE;
  Flags |= (Fd < 0) ? (MAP_PRIVATE | MAP_ANONYMOUS) : MAP_SHARED;
  void *Want = reinterpret_cast<void *>(Base);
  void *Got = mmap(Want, Size, PROT_READ | PROT_WRITE, Flags, Fd, static_cast<off_t>(FileOffset));
  if (Got == MAP_FAILED || Got != Want) {
    if (Got != MAP_FAILED) {
      // An old kernel that ignores MAP_FIXED_NOREPLACE placed it elsewhere.
      munmap(Got, Size);
    }
    if (Error != nullptr) {
      *Error = "cannot map RAM at its physical address: " + std::string(strerror(errno));
    }
    return false;
  }
  Ranges_.push_back({Base, Size});
  return true;
}

bool PhysicalMemory::Contains(uint64_t Address, uint64_t Length) const
{
  if (Address + Length < Address) {
    return false;
  }
  for (const RamRange &Range : Ranges_) {
    if (Address >= Range.Base && Address + Length <= Range.Base + Range.Size) {
      return true;
    }
  }
  return false;
}

void PhysicalMemory::ReadLegacy(uint32_t Address, void *Buffer, uint32_t Length) const
{
  auto *Out = static_cast<uint8_t *>(Buffer);
  for (uint32_t Index = 0; Index < Length; Index++) {
    // Widened so the sum cannot wrap: Address 0xFFFFFFFF with Index 1 gives 0x100000000 and reads
    // 0xFF, not byte 0.
    uint64_t At = static_cast<uint64_t>(Address) + Index;
    Out[Index] = (At < LegacyLimit) ? Legacy_[At] : 0xFF;
  }
}

void PhysicalMemory::WriteLegacy(uint32_t Address, const void *Buffer, uint32_t Length)
{
  const auto *In = static_cast<const uint8_t *>(Buffer);
  for (uint32_t Index = 0; Index < Length; Index++) {
    uint64_t At = static_cast<uint64_t>(Address) + Index;
    // Bytes past the first MiB are dropped, while those before it are still stored.
    if (At < LegacyLimit) {
      Legacy_[At] = In[Index];
    }
  }
}

}  // namespace Machine
