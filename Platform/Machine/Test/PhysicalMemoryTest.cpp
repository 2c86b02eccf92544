/*
 * Checks that mapped RAM can be used through plain pointers at its own address, that bad ranges
 * are refused, that legacy accesses stop at 1 MiB, and that a manually advanced clock runs
 * callbacks by deadline.
 */
#include "PhysicalMemory.h"
#include "VirtualClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PhysicalMemory, MapsRamAtItsOwnAddress)
{
  Machine::PhysicalMemory Memory;
  std::string Error;
  ASSERT_TRUE(Memory.Map(0x10000000, 0x200000, &Error)) << Error;
  auto *Byte = reinterpret_cast<volatile uint8_t *>(0x10001000);
  EXPECT_EQ(*Byte, 0);
  *Byte = 0x5A;
  EXPECT_EQ(*Byte, 0x5A);
  EXPECT_TRUE(Memory.Contains(0x10000000, 0x200000));
  EXPECT_FALSE(Memory.Contains(0x101FFFFF, 2));
  // Base plus size wraps to 0x10 here, so comparing only the computed end would wrongly accept the
  // range.
  EXPECT_FALSE(Memory.Contains(0xFFFFFFFFFFFFFFF0ULL, 0x20));
}

TEST(PhysicalMemory, RefusesBadRanges)
{
  Machine::PhysicalMemory Memory;
  ASSERT_TRUE(Memory.Map(0x20000000, 0x100000));
  // Against RAM ending at 0x20100000: a start below 1 MiB, a range inside it, one overrunning to
  // 0x20101000, an unaligned base and an empty size.
  struct Case {
    uint64_t Base, Size;
  } Cases[] = {{0x80000, 0x100000}, {0x20000000, 0x1000}, {0x200FF000, 0x2000}, {0x30000001, 0x1000}, {0x30000000, 0}};
  for (const Case &C : Cases) {
    std::string Error;
    EXPECT_FALSE(Memory.Map(C.Base, C.Size, &Error)) << std::hex << C.Base;
    EXPECT_FALSE(Error.empty());
  }
}

TEST(PhysicalMemory, LegacyRegionClipsAtOneMiB)
{
  Machine::PhysicalMemory Memory;
  uint8_t In[4] = {1, 2, 3, 4};
  Memory.WriteLegacy(0xFFFFE, In, 4);
  uint8_t Out[4] = {};
  Memory.ReadLegacy(0xFFFFE, Out, 4);
  EXPECT_EQ(Out[0], 1);
  EXPECT_EQ(Out[1], 2);
  // Only 0xFFFFE and 0xFFFFF lie below 1 MiB; the zeroed buffer proves that the read itself
  // supplies 0xFF.
  EXPECT_EQ(Out[2], 0xFF);
  EXPECT_EQ(Out[3], 0xFF);
}

TEST(VirtualClock, RunsDeadlinesInOrderAtTheirOwnTime)
{
  Machine::VirtualClock Clock;
  std::vector<std::pair<int, uint64_t>> Seen;
  Clock.At(300, [&](uint64_t Now) { Seen.push_back({3, Now}); });
  Clock.At(100, [&](uint64_t Now) {
    Seen.push_back({1, Now});
    Clock.At(Now + 50, [&](uint64_t Later) { Seen.push_back({2, Later}); });
  });
  uint64_t Cancelled = Clock.At(200, [&](uint64_t) { Seen.push_back({9, 0}); });
  Clock.Cancel(Cancelled);
  // The callback at 100 adds 150, still within the target of 250, so this same call runs it.
  Clock.Advance(250);
  EXPECT_EQ(Clock.Now(), 250u);
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[0], std::make_pair(1, uint64_t{100}));
  EXPECT_EQ(Seen[1], std::make_pair(2, uint64_t{150}));
  EXPECT_EQ(Clock.NextDeadline(), 300u);
  Clock.Advance(100);
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[2], std::make_pair(3, uint64_t{300}));
}

}  // namespace
