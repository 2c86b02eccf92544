/*
 * Exercises the page, pool and memory-map services against small simulated RAM ranges with fixed
 * addresses, so expected results can be computed exactly. The fixture maps RAM, describes it as
 * free and then reserves parts of it; most checks compare the returned status and address with the
 * map, the statistics and the map key. Refused or failed calls are expected to leave that state as
 * it was, and freeing is expected to bring the earlier map back. Tests that need a different
 * layout or a limited lifetime build their own service object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "MemoryServices.h"

namespace {

// Two RAM ranges with a hole between them, TSEG reserved at the top of the
// upper one, and an MMIO window outside RAM.
constexpr uint64_t LowBase = 0x10000000;
constexpr uint64_t LowSize = 0x00800000;
constexpr uint64_t HighBase = 0x20000000;
constexpr uint64_t HighSize = 0x00800000;
constexpr uint64_t TsegSize = 0x00100000;
// Works out to 0x20700000, which leaves 1792 free pages in the upper range beside the 2048 of the
// lower one. Top-down allocations therefore start just below this address.
constexpr uint64_t TsegBase = HighBase + HighSize - TsegSize;
constexpr uint64_t MmioBase = 0x30000000;
constexpr uint64_t Page = EFI_PAGE_SIZE;

// Gives each test a new RAM object and service, so allocations, injected failures and the map key
// do not carry over from one test to the next.
class MemoryServicesTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string Error;
    // RAM has to be mapped before it is described, because AddFreeRange throws for a range that is
    // not mapped.
    ASSERT_TRUE(Ram.Map(LowBase, LowSize, &Error)) << Error;
    ASSERT_TRUE(Ram.Map(HighBase, HighSize, &Error)) << Error;
    Memory.AddFreeRange(LowBase, LowSize);
    Memory.AddFreeRange(HighBase, HighSize);
    // Reserving must follow AddFreeRange: the latter refuses any range that overlaps a described
    // one, so the whole upper range could not be added once TSEG was in the map.
    Memory.Reserve(TsegBase, TsegSize, EfiReservedMemoryType);
    // Lies outside both RAM ranges, which Reserve accepts; it becomes a region of its own with no
    // free memory around it.
    Memory.Reserve(MmioBase, 0x100000, EfiMemoryMappedIO);
  }

  // The descriptor that covers Address, from the memory map.
  std::optional<EFI_MEMORY_DESCRIPTOR> DescriptorOf(uint64_t Address)
  {
    // Descriptors cover half-open ranges, so an address equal to the end of one belongs to the
    // next. An address in a hole gives an empty optional.
    for (const EFI_MEMORY_DESCRIPTOR &D : Memory.Map()) {
      if (Address >= D.PhysicalStart && Address < D.PhysicalStart + D.NumberOfPages * Page) {
        return D;
      }
    }
    return std::nullopt;
  }

  static bool SameMap(const std::vector<EFI_MEMORY_DESCRIPTOR> &A, const std::vector<EFI_MEMORY_DESCRIPTOR> &B)
  {
    // The sizes are compared first, so memcmp does not read past the shorter vector. Type, start,
    // length and attributes must all agree.
    return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size() * sizeof(A[0])) == 0;
  }

  // Declared before Memory, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the RAM outlives the service.
  Machine::PhysicalMemory Ram;
  Dxe::MemoryServices Memory{Ram};
};

// One AllocatePages call with its expected outcome. In is the value of *Memory on entry, and also
// the value expected afterwards when the call fails.
struct PageCase {
  const char *Name;
  EFI_ALLOCATE_TYPE Type;
  UINT32 MemoryType;
  UINTN Pages;
  EFI_PHYSICAL_ADDRESS In;
  EFI_STATUS Status;
  EFI_PHYSICAL_ADDRESS Out;  // expected address on success
};

TEST_F(MemoryServicesTest, AllocatePagesTypesAndLimits)
{
  // The upper range ends at TSEG, so a single page from anywhere lands at 0x206FF000. Two pages
  // with the limit 0x107FFFFF must end on the last byte of low RAM and start at 0x107FE000. The
  // oversized request asks for 2049 pages, one more than the larger range holds, and the wrapping
  // one would end at 0x1000.
  const PageCase Cases[] = {
      {"any: top of the highest free range below 4 GB", AllocateAnyPages, EfiBootServicesData, 1, 0, EFI_SUCCESS,
       TsegBase - Page},
      {"max address: highest pages ending at the limit", AllocateMaxAddress, EfiACPIMemoryNVS, 2,
       LowBase + LowSize - 1, EFI_SUCCESS, LowBase + LowSize - 2 * Page},
      {"max address: a limit inside a page excludes that page", AllocateMaxAddress, EfiReservedMemoryType, 1,
       LowBase + 0x1FFE, EFI_SUCCESS, LowBase},
      {"max address: exact fit at the bottom of RAM", AllocateMaxAddress, EfiLoaderData, 1, LowBase + Page - 1,
       EFI_SUCCESS, LowBase},
      {"max address: below all RAM", AllocateMaxAddress, EfiBootServicesData, 1, LowBase - 1, EFI_OUT_OF_RESOURCES,
       0},
      {"address: free pages", AllocateAddress, EfiRuntimeServicesData, 3, LowBase + 0x3000, EFI_SUCCESS,
       LowBase + 0x3000},
      {"address: not page aligned", AllocateAddress, EfiBootServicesData, 1, LowBase + 0x10, EFI_NOT_FOUND, 0},
      {"address: in the hole between ranges", AllocateAddress, EfiBootServicesData, 1, LowBase + LowSize,
       EFI_NOT_FOUND, 0},
      {"address: straddles the end of a range", AllocateAddress, EfiBootServicesData, 2, LowBase + LowSize - Page,
       EFI_NOT_FOUND, 0},
      {"address: inside TSEG", AllocateAddress, EfiBootServicesData, 1, TsegBase, EFI_NOT_FOUND, 0},
      {"address: wraps the address space", AllocateAddress, EfiBootServicesData, 2, ~0xFFFULL, EFI_NOT_FOUND, 0},
      {"any: more pages than any range holds", AllocateAnyPages, EfiBootServicesData, LowSize / Page + 1, 0,
       EFI_OUT_OF_RESOURCES, 0},
      {"any: a page count that overflows", AllocateAnyPages, EfiBootServicesData, ~0ULL, 0, EFI_OUT_OF_RESOURCES, 0},
      {"zero pages", AllocateAnyPages, EfiBootServicesData, 0, 0, EFI_INVALID_PARAMETER, 0},
      {"allocate type out of range", MaxAllocateType, EfiBootServicesData, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"conventional memory cannot be asked for", AllocateAnyPages, EfiConventionalMemory, 1, 0,
       EFI_INVALID_PARAMETER, 0},
      {"persistent memory cannot be asked for", AllocateAnyPages, EfiPersistentMemory, 1, 0, EFI_INVALID_PARAMETER,
       0},
      {"memory type past the last", AllocateAnyPages, EfiMaxMemoryType, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"memory type below the OEM range", AllocateAnyPages, 0x6FFFFFFF, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"OEM memory type", AllocateAnyPages, 0x70000000, 1, 0, EFI_SUCCESS, TsegBase - Page},
      {"OS loader memory type", AllocateAnyPages, 0x80000001, 1, 0, EFI_SUCCESS, TsegBase - Page},
  };
  for (const PageCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case starts from the fixture's fresh map.
    Dxe::MemoryServices Fresh(Ram);
    // The service objects share the RAM but keep their own maps, so a fresh one per case makes the
    // expected addresses independent of the order of the table.
    Fresh.AddFreeRange(LowBase, LowSize);
    Fresh.AddFreeRange(HighBase, HighSize);
    Fresh.Reserve(TsegBase, TsegSize, EfiReservedMemoryType);
    auto Before = Fresh.Map();
    EFI_PHYSICAL_ADDRESS Address = Case.In;
    EXPECT_EQ(Fresh.AllocatePages(Case.Type, Case.MemoryType, Case.Pages, &Address), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Address, Case.Out);
      EXPECT_EQ(Fresh.Stats(Case.MemoryType).Pages, Case.Pages);
      // Freeing inside the success branch lets one comparison at the end serve both outcomes: the
      // map must equal the starting one after a failure and after an allocation that was given
      // back.
      EXPECT_EQ(Fresh.FreePages(Address, Case.Pages), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Address, Case.In) << "a failed allocation leaves *Memory alone";
      EXPECT_EQ(Fresh.TotalStats().PageBlocks, 0u);
    }
    EXPECT_TRUE(SameMap(Fresh.Map(), Before));
  }
}

TEST_F(MemoryServicesTest, NullMemoryPointerIsInvalid)
{
  EXPECT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryServicesTest, AnyPagesGoDownFromTheTopAndAreUsableMemory)
{
  EFI_PHYSICAL_ADDRESS First = 0;
  EFI_PHYSICAL_ADDRESS Second = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &First), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Second), EFI_SUCCESS);
  // From the top at 0x20700000, two pages start at 0x206FE000 and the next single page at
  // 0x206FD000.
  EXPECT_EQ(First, TsegBase - 2 * Page);
  EXPECT_EQ(Second, First - Page);
  // The address is the pointer: the pages are the simulated RAM itself.
  std::memset(reinterpret_cast<void *>(First), 0x5A, 2 * Page);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(First)[2 * Page - 1], 0x5A);

  // When the upper range is used up the lower one serves.
  EFI_PHYSICAL_ADDRESS Rest = 0;
  // The distance from 0x20000000 to 0x206FD000 is 1789 pages, exactly what is left of the upper
  // range, so this request fits only if it starts at HighBase.
  uint64_t Left = (Second - HighBase) / Page;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, Left, &Rest), EFI_SUCCESS);
  EXPECT_EQ(Rest, HighBase);
  EFI_PHYSICAL_ADDRESS Low = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Low), EFI_SUCCESS);
  EXPECT_EQ(Low, LowBase + LowSize - Page);
}

// Needs RAM on both sides of 4 GB, which the fixture lacks, so it sets up its own. The low range
// has just four pages and is used up by one request.
TEST(MemoryServicesAbove4GTest, AnyPagesPreferMemoryBelow4G)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer owns the host addresses at 4 GB";
#else
  constexpr uint64_t Above = 0x100000000ULL;
  Machine::PhysicalMemory Ram;
  std::string Error;
  ASSERT_TRUE(Ram.Map(LowBase, 4 * Page, &Error)) << Error;
  // RAM sits at its own physical address in the host process, so mapping fails when something else
  // occupies that address. The test is then skipped rather than failed.
  if (!Ram.Map(Above, 0x100000, &Error)) {
    GTEST_SKIP() << "host address 4 GB in use: " << Error;
  }
  Dxe::MemoryServices Memory(Ram);
  Memory.AddFreeRange(LowBase, 4 * Page);
  Memory.AddFreeRange(Above, 0x100000);
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, LowBase) << "below 4 GB first, though higher memory is free";
  EFI_PHYSICAL_ADDRESS Limit = 0xFFFFFFFF;
  // The limit admits addresses up to the last byte below 4 GB. The low pages are all taken, so the
  // request must fail instead of spilling above as AllocateAnyPages does.
  EXPECT_EQ(Memory.AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Limit), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, Above + 0x100000 - Page) << "then above, from the top";
  VOID *Pool = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 16, &Pool), EFI_SUCCESS);
  // Pool follows the same preference as pages: with nothing left below 4 GB it comes from the
  // upper range.
  EXPECT_GE(reinterpret_cast<uint64_t>(Pool), Above);
  // Writing through the pointer shows that the high address is backed by real memory.
  std::memset(Pool, 1, 16);
#endif
}

TEST_F(MemoryServicesTest, EveryMemoryTypeShowsInTheMapAndStatistics)
{
  // Nothing is freed between rounds, so the blocks of earlier types stay in place while the next
  // type is added. The counts below must still be one block each.
  for (UINT32 Type = EfiReservedMemoryType; Type < EfiMaxMemoryType; Type++) {
    if (Type == EfiConventionalMemory || Type == EfiPersistentMemory) {
      continue;
    }
    SCOPED_TRACE(Type);
    EFI_PHYSICAL_ADDRESS Pages = 0;
    VOID *Pool = nullptr;
    ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, Type, 3, &Pages), EFI_SUCCESS);
    ASSERT_EQ(Memory.AllocatePool(Type, 100, &Pool), EFI_SUCCESS);
    // Looks up the page block and the pool block separately, since each must lie in a region of
    // the requested type.
    for (uint64_t Address : {Pages, reinterpret_cast<uint64_t>(Pool)}) {
      auto D = DescriptorOf(Address);
      ASSERT_TRUE(D.has_value());
      EXPECT_EQ(D->Type, Type);
    }
    Dxe::MemoryTypeStats Stats = Memory.Stats(Type);
    // Holds for EfiReservedMemoryType as well, although TSEG has that type: reserved ranges are
    // not counted as allocations.
    EXPECT_EQ(Stats.PageBlocks, 1u);
    EXPECT_EQ(Stats.Pages, 3u);
    EXPECT_EQ(Stats.PoolBlocks, 1u);
    // The 100 bytes requested are reported, not the rounded size taken from the chunk.
    EXPECT_EQ(Stats.PoolBytes, 100u);
  }
}

TEST_F(MemoryServicesTest, RuntimeAndMmioDescriptorsCarryTheRuntimeAttribute)
{
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &Address), EFI_SUCCESS);
  EXPECT_NE(DescriptorOf(Address)->Attribute & EFI_MEMORY_RUNTIME, 0u);
  EXPECT_NE(DescriptorOf(MmioBase)->Attribute & EFI_MEMORY_RUNTIME, 0u);
  EXPECT_EQ(DescriptorOf(MmioBase)->Type, static_cast<UINT32>(EfiMemoryMappedIO));
  // LowBase is still free here, since the one page allocated came from the upper range. It stands
  // for memory without the runtime attribute.
  EXPECT_EQ(DescriptorOf(LowBase)->Attribute & EFI_MEMORY_RUNTIME, 0u);
}

TEST_F(MemoryServicesTest, FreePagesRefusesWhatItDidNotHandOut)
{
  // A fixed address in low RAM keeps the neighbouring pages free, so the cases that run over
  // either end of the block reach unallocated memory.
  EFI_PHYSICAL_ADDRESS Block = LowBase + 0x10000;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiBootServicesData, 4, &Block), EFI_SUCCESS);
  VOID *Pool = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 64, &Pool), EFI_SUCCESS);
  // Rounds the pool pointer down to its page. The address is aligned and in use, so the refusal
  // can only come from the page not belonging to an AllocatePages block.
  uint64_t PoolPage = reinterpret_cast<uint64_t>(Pool) & ~0xFFFULL;

  // A misaligned address, a zero count or a wrapping range is an invalid parameter; a well-formed
  // range that is not wholly covered by page blocks is not found. The last count, 2^52 - 1 pages,
  // exceeds what fits above the block's address.
  struct {
    const char *Name;
    EFI_PHYSICAL_ADDRESS Address;
    UINTN Pages;
    EFI_STATUS Status;
  } const Cases[] = {
      {"free memory", LowBase, 1, EFI_NOT_FOUND},
      {"reserved TSEG", TsegBase, 1, EFI_NOT_FOUND},
      {"MMIO", MmioBase, 1, EFI_NOT_FOUND},
      {"pages under the pool", PoolPage, 1, EFI_NOT_FOUND},
      {"runs past the block", Block + 2 * Page, 3, EFI_NOT_FOUND},
      {"starts before the block", Block - Page, 2, EFI_NOT_FOUND},
      {"not page aligned", Block + 8, 1, EFI_INVALID_PARAMETER},
      {"zero pages", Block, 0, EFI_INVALID_PARAMETER},
      {"wraps the address space", Block, ~0ULL >> 12, EFI_INVALID_PARAMETER},
  };
  auto Before = Memory.Map();
  UINTN KeyBefore = Memory.MapKey();
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Memory.FreePages(Case.Address, Case.Pages), Case.Status);
  }
  // Two of the cases overlap the live block, so an unchanged map shows that the whole range is
  // checked before any page is released.
  EXPECT_TRUE(SameMap(Memory.Map(), Before));
  EXPECT_EQ(Memory.MapKey(), KeyBefore);
  EXPECT_EQ(Memory.Stats(EfiBootServicesData).Pages, 4u);

  EXPECT_EQ(Memory.FreePages(Block, 4), EFI_SUCCESS);
  // The first call removed the record of the block, so the same address is no longer known.
  EXPECT_EQ(Memory.FreePages(Block, 4), EFI_NOT_FOUND) << "double free";
  EXPECT_EQ(Memory.FreePool(Pool), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, PartOfABlockCanBeFreed)
{
  // Aligned allocation helpers allocate extra pages and free the slack at
  // both ends.
  EFI_PHYSICAL_ADDRESS Block = LowBase + 0x20000;
  // Pages are numbered 0 to 7 from Block in what follows. Freeing 0 to 1 and 6 to 7 leaves one
  // block of four pages, 2 to 5.
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 8, &Block), EFI_SUCCESS);
  EXPECT_EQ(Memory.FreePages(Block, 2), EFI_SUCCESS);
  EXPECT_EQ(Memory.FreePages(Block + 6 * Page, 2), EFI_SUCCESS);
  Dxe::MemoryTypeStats Stats = Memory.Stats(EfiACPIReclaimMemory);
  EXPECT_EQ(Stats.PageBlocks, 1u);
  EXPECT_EQ(Stats.Pages, 4u);
  EXPECT_EQ(DescriptorOf(Block)->Type, static_cast<UINT32>(EfiConventionalMemory));
  EXPECT_EQ(DescriptorOf(Block + 2 * Page)->Type, static_cast<UINT32>(EfiACPIReclaimMemory));
  // The middle of what is left, then the two pieces; and two adjacent
  // blocks may go back in one call.
  EXPECT_EQ(Memory.FreePages(Block + 3 * Page, 1), EFI_SUCCESS);
  // With page 3 gone, page 2 and pages 4 to 5 remain as two separate blocks.
  EXPECT_EQ(Memory.Stats(EfiACPIReclaimMemory).PageBlocks, 2u);
  // Page 2 is still held but page 3 is already free, so the request is refused as a whole and page
  // 2 stays allocated for the next call.
  EXPECT_EQ(Memory.FreePages(Block + 2 * Page, 2), EFI_NOT_FOUND);
  EXPECT_EQ(Memory.FreePages(Block + 2 * Page, 1), EFI_SUCCESS);
  EXPECT_EQ(Memory.FreePages(Block + 4 * Page, 2), EFI_SUCCESS);
  EXPECT_EQ(Memory.TotalStats().PageBlocks, 0u);

  EFI_PHYSICAL_ADDRESS A = LowBase + 0x40000;
  EFI_PHYSICAL_ADDRESS B = A + 2 * Page;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiBootServicesData, 2, &A), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 2, &B), EFI_SUCCESS);
  // Covers the second page of A and the first page of B, two blocks of different types. One page
  // of each stays held, which gives the total of 2.
  EXPECT_EQ(Memory.FreePages(A + Page, 2), EFI_SUCCESS);
  EXPECT_EQ(Memory.TotalStats().Pages, 2u);
}

TEST_F(MemoryServicesTest, FreedMemoryIsPoisoned)
{
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Pages), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(Pages), 0x11, 2 * Page);
  // Stays allocated while its neighbour is freed, to show that poisoning stops at the edge of the
  // freed block.
  VOID *Keep = nullptr;
  VOID *Pool = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 24, &Keep), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 24, &Pool), EFI_SUCCESS);
  std::memset(Keep, 0x22, 24);
  std::memset(Pool, 0x33, 24);

  ASSERT_EQ(Memory.FreePages(Pages, 2), EFI_SUCCESS);
  ASSERT_EQ(Memory.FreePool(Pool), EFI_SUCCESS);
  // The simulated RAM stays mapped after a free, so the old addresses can still be read to see the
  // fill.
  const auto *FreedPages = reinterpret_cast<const uint8_t *>(Pages);
  const auto *FreedPool = static_cast<const uint8_t *>(Pool);
  for (uint64_t Index = 0; Index < 2 * Page; Index++) {
    ASSERT_EQ(FreedPages[Index], Dxe::MemoryServices::FreePoison) << Index;
  }
  for (int Index = 0; Index < 24; Index++) {
    ASSERT_EQ(FreedPool[Index], Dxe::MemoryServices::FreePoison) << Index;
    ASSERT_EQ(static_cast<const uint8_t *>(Keep)[Index], 0x22) << "a neighbour is untouched";
  }
  EXPECT_EQ(Memory.FreePool(Keep), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, PoolBlocksAreAlignedDisjointAndOfTheirType)
{
  auto Before = Memory.Map();
  uint64_t FreeBefore = Memory.FreePageCount();
  std::vector<std::pair<uint8_t *, UINTN>> Blocks;
  // The sizes fall on both sides of 8 bytes and of one page and go well past it. Size 0 is a valid
  // request and must also return a distinct, freeable pointer.
  for (UINTN Size : {0, 1, 7, 8, 9, 15, 100, 4095, 4096, 5000, 20000, 40000, 200000}) {
    // Alternating two types checks that pool memory of one type is not carved from pages of the
    // other.
    for (UINT32 Type : {EfiBootServicesData, EfiRuntimeServicesData}) {
      SCOPED_TRACE(Size);
      VOID *Buffer = nullptr;
      ASSERT_EQ(Memory.AllocatePool(Type, Size, &Buffer), EFI_SUCCESS);
      EXPECT_EQ(reinterpret_cast<uint64_t>(Buffer) % 8, 0u);
      EXPECT_EQ(DescriptorOf(reinterpret_cast<uint64_t>(Buffer))->Type, Type);
      // For size 0 there is no last byte, and subtracting 1 would give an address before the
      // buffer.
      if (Size != 0) {
        EXPECT_EQ(DescriptorOf(reinterpret_cast<uint64_t>(Buffer) + Size - 1)->Type, Type);
      }
      // The fill is the block's index. There are 13 sizes in two types, so the values 0 to 25 fit
      // in a byte and are unique to each block.
      std::memset(Buffer, static_cast<int>(Blocks.size()), Size);
      Blocks.emplace_back(static_cast<uint8_t *>(Buffer), Size);
    }
  }
  // No block overlaps another: each still holds its own fill.
  for (size_t Index = 0; Index < Blocks.size(); Index++) {
    for (UINTN Byte = 0; Byte < Blocks[Index].second; Byte++) {
      ASSERT_EQ(Blocks[Index].first[Byte], static_cast<uint8_t>(Index)) << Index;
    }
  }
  EXPECT_EQ(Memory.TotalStats().PoolBlocks, Blocks.size());
  for (auto &[Pointer, Size] : Blocks) {
    ASSERT_EQ(Memory.FreePool(Pointer), EFI_SUCCESS);
  }
  // Empty pool pages go back: the map is as it was.
  EXPECT_EQ(Memory.FreePageCount(), FreeBefore);
  // Equality with the first snapshot means that each chunk was returned once its last block was
  // freed and merged back into the free region around it.
  EXPECT_TRUE(SameMap(Memory.Map(), Before));
}

TEST_F(MemoryServicesTest, FreePoolRefusesWhatItDidNotHandOut)
{
  VOID *Buffer = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 64, &Buffer), EFI_SUCCESS);
  std::memset(Buffer, 0x44, 64);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_SUCCESS);
  int OnStack = 0;
  // In order: null, a pointer into the middle of a live block, memory from AllocatePages, RAM that
  // is free, and an address outside the simulated RAM. Only the exact start of a live pool block
  // may be freed.
  for (VOID *Bad : {static_cast<VOID *>(nullptr), static_cast<VOID *>(static_cast<uint8_t *>(Buffer) + 8),
                    reinterpret_cast<VOID *>(Pages), reinterpret_cast<VOID *>(LowBase),
                    static_cast<VOID *>(&OnStack)}) {
    EXPECT_EQ(Memory.FreePool(Bad), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(static_cast<uint8_t *>(Buffer)[63], 0x44) << "a refused free touches nothing";
  EXPECT_EQ(Memory.FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Memory.FreePool(Buffer), EFI_INVALID_PARAMETER) << "double free";
  // The page passed to FreePool above is still held as a page block.
  EXPECT_EQ(Memory.Stats(EfiBootServicesData).PageBlocks, 1u);
}

TEST_F(MemoryServicesTest, GetMemoryMapSizesAndKey)
{
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Memory.GetMemoryMap(nullptr, nullptr, &Key, &DescriptorSize, &Version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Memory.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  // Low RAM, high RAM below TSEG, TSEG, MMIO.
  EXPECT_EQ(Size, 4 * DescriptorSize);
  EXPECT_EQ(DescriptorSize, Dxe::MemoryServices::DescriptorSize);
  // The extra length makes a caller that steps by sizeof read misplaced entries after the first,
  // so this must stay a strict inequality.
  EXPECT_GT(DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(Version, static_cast<UINT32>(EFI_MEMORY_DESCRIPTOR_VERSION));
  // One byte short is still too small, and the call replaces the value with the full size needed.
  UINTN Short = Size - 1;
  EXPECT_EQ(Memory.GetMemoryMap(&Short, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Short, Size);
  // Size now holds the needed amount, so the size check passes and the missing buffer itself is
  // reported.
  EXPECT_EQ(Memory.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_INVALID_PARAMETER);

  // Two allocations of one type next to each other are one descriptor;
  // a pool block adds a descriptor of its own type.
  EFI_PHYSICAL_ADDRESS A = 0;
  EFI_PHYSICAL_ADDRESS B = 0;
  VOID *Pool = nullptr;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &A), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &B), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePool(EfiLoaderData, 10, &Pool), EFI_SUCCESS);
  std::vector<uint8_t> Buffer(64 * DescriptorSize);
  Size = Buffer.size();
  UINTN Key2 = 0;
  ASSERT_EQ(Memory.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &Key2,
                                &DescriptorSize, &Version),
            EFI_SUCCESS);
  EXPECT_NE(Key2, Key);
  ASSERT_EQ(Size % DescriptorSize, 0u);
  UINTN Count = Size / DescriptorSize;
  // In address order: low RAM, the free part of high RAM, the loader-data pool, the merged pair of
  // code pages, TSEG and MMIO.
  EXPECT_EQ(Count, 6u);  // the code pair and the pool split the high range
  std::vector<EFI_MEMORY_DESCRIPTOR> Seen(Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    // Steps by the returned DescriptorSize but copies only the structure, as a caller of the
    // service has to.
    std::memcpy(&Seen[Index], Buffer.data() + Index * DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  for (UINTN Index = 1; Index < Count; Index++) {
    const auto &Prev = Seen[Index - 1];
    const auto &Next = Seen[Index];
    uint64_t PrevEnd = Prev.PhysicalStart + Prev.NumberOfPages * Page;
    EXPECT_LE(PrevEnd, Next.PhysicalStart) << "sorted and disjoint";
    // Touching neighbours must differ in type; two of the same type should have become one
    // descriptor.
    EXPECT_FALSE(PrevEnd == Next.PhysicalStart && Prev.Type == Next.Type) << "merged per type";
  }

  // The key moves on every change and only then.
  UINTN Key3 = 0;
  // The previous call overwrote Size with the bytes it used, so the full capacity is set again.
  Size = Buffer.size();
  Memory.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &Key3, &DescriptorSize,
                      &Version);
  // Reading the map is not a change, so a second read returns the same key.
  EXPECT_EQ(Key3, Key2);
  UINTN Last = Memory.MapKey();
  ASSERT_EQ(Memory.FreePool(Pool), EFI_SUCCESS);
  EXPECT_NE(Memory.MapKey(), Last);
  Last = Memory.MapKey();
  ASSERT_EQ(Memory.FreePages(A, 1), EFI_SUCCESS);
  EXPECT_NE(Memory.MapKey(), Last);
  Last = Memory.MapKey();
  EXPECT_EQ(Memory.FreePages(A, 1), EFI_NOT_FOUND);
  // A refused free must leave the key alone; otherwise a caller holding a valid map would find its
  // key out of date for no reason.
  EXPECT_EQ(Memory.MapKey(), Last);
}

TEST_F(MemoryServicesTest, InjectedFailuresChangeNothing)
{
  // Pool and page calls share one countdown: the pool call is the first, the page call the second,
  // and the next pool call the one that fails.
  Memory.FailAllocation(3);
  VOID *Pool = nullptr;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, 16, &Pool), EFI_SUCCESS);
  EXPECT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_SUCCESS);
  auto Before = Memory.Map();
  UINTN Key = Memory.MapKey();
  VOID *Failed = nullptr;
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, 16, &Failed), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Failed, nullptr);
  EXPECT_TRUE(SameMap(Memory.Map(), Before));
  EXPECT_EQ(Memory.MapKey(), Key);
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, 16, &Failed), EFI_SUCCESS) << "only the third fails";
  // The failed call counts too: three successes and one injected failure.
  EXPECT_EQ(Memory.AllocationCount(), 4u);

  Memory.FailType(EfiACPIMemoryNVS);
  EFI_PHYSICAL_ADDRESS Nvs = 0;
  VOID *NvsPool = nullptr;
  // The assignment yields Nvs itself in C++, so its address can be passed directly. It sets the
  // highest allowed address, which AllocateMaxAddress reads from the same variable it writes the
  // result to.
  EXPECT_EQ(Memory.AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &(Nvs = 0xFFFFFFFF)),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Memory.AllocatePool(EfiACPIMemoryNVS, 16, &NvsPool), EFI_OUT_OF_RESOURCES);
  // Only the chosen type is blocked; a request for another type goes through while the failure is
  // set.
  EXPECT_EQ(Memory.AllocatePool(EfiACPIReclaimMemory, 16, &NvsPool), EFI_SUCCESS);
  EXPECT_EQ(Memory.Stats(EfiACPIMemoryNVS).PageBlocks + Memory.Stats(EfiACPIMemoryNVS).PoolBlocks, 0u);
  Memory.ClearFailures();
  EXPECT_EQ(Memory.AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &(Nvs = 0xFFFFFFFF)), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, ReservedRangesAreNeverHandedOut)
{
  // Fill everything, then check nothing landed in TSEG.
  uint64_t Free = Memory.FreePageCount();
  // 2048 pages below plus 2048 above, less 256 for TSEG, gives 3840.
  EXPECT_EQ(Free, (LowSize + HighSize - TsegSize) / Page);
  std::vector<EFI_PHYSICAL_ADDRESS> Taken;
  EFI_PHYSICAL_ADDRESS Address = 0;
  // Both ranges hold a multiple of 64 pages, 28 blocks above and 32 below, so the loop ends with
  // nothing left over. A remainder spread over two ranges would not match the check after it.
  while (Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 64, &Address) == EFI_SUCCESS) {
    EXPECT_TRUE(Address + 64 * Page <= TsegBase || Address >= TsegBase + TsegSize);
    Taken.push_back(Address);
  }
  EXPECT_EQ(Memory.FreePageCount(), Free % 64);
  EXPECT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 64, &Address), EFI_OUT_OF_RESOURCES);
  VOID *Pool = nullptr;
  // With no page free, even 8 bytes of pool cannot be served, because a new chunk needs pages.
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, 8, &Pool), EFI_OUT_OF_RESOURCES);
  for (EFI_PHYSICAL_ADDRESS Block : Taken) {
    ASSERT_EQ(Memory.FreePages(Block, 64), EFI_SUCCESS);
  }
  EXPECT_EQ(Memory.FreePageCount(), Free);
}

TEST_F(MemoryServicesTest, SetUpMisuseIsRefused)
{
  EXPECT_THROW(Memory.AddFreeRange(LowBase, Page), std::invalid_argument) << "already described";
  EXPECT_THROW(Memory.AddFreeRange(0x40000000, Page), std::invalid_argument) << "not RAM";
  EXPECT_THROW(Memory.AddFreeRange(LowBase + 1, Page), std::invalid_argument) << "not aligned";
  EXPECT_THROW(Memory.Reserve(LowBase, Page, EfiConventionalMemory), std::invalid_argument);
  EFI_PHYSICAL_ADDRESS Address = LowBase;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Address), EFI_SUCCESS);
  // Only the first of the two pages is allocated, which is enough to refuse the whole reservation.
  EXPECT_THROW(Memory.Reserve(LowBase, 2 * Page, EfiReservedMemoryType), std::invalid_argument)
      << "overlaps an allocation";
  // A reservation inside free memory carves it out.
  Memory.Reserve(LowBase + 0x100000, 0x10000, EfiACPIMemoryNVS);
  EXPECT_EQ(DescriptorOf(LowBase + 0x100000)->Type, static_cast<UINT32>(EfiACPIMemoryNVS));
  // The reservation ends at 0x10110000, and the byte at that address must already belong to the
  // free remainder above it.
  EXPECT_EQ(DescriptorOf(LowBase + 0x110000)->Type, static_cast<UINT32>(EfiConventionalMemory));
}

TEST_F(MemoryServicesTest, BootServicesSlotsReachTheActiveInstance)
{
  EFI_BOOT_SERVICES Bs{};
  {
    // Lives in an inner scope so that it is destroyed while Bs still holds its slots. It manages
    // the same RAM as the fixture's service but through a map of its own.
    Dxe::MemoryServices Other(Ram);
    Other.AddFreeRange(LowBase, LowSize);
    Other.Install(Bs);
    EXPECT_EQ(Dxe::MemoryServices::Active(), &Other);
    VOID *Buffer = nullptr;
    ASSERT_EQ(Bs.AllocatePool(EfiBootServicesData, 32, &Buffer), EFI_SUCCESS);
    EXPECT_EQ(Other.Stats(EfiBootServicesData).PoolBlocks, 1u);
    EXPECT_EQ(Bs.FreePool(Buffer), EFI_SUCCESS);
  }
  // The instance is gone: the slots report it instead of touching freed state.
  EXPECT_EQ(Dxe::MemoryServices::Active(), nullptr);
  VOID *Buffer = nullptr;
  EXPECT_EQ(Bs.AllocatePool(EfiBootServicesData, 32, &Buffer), EFI_NOT_READY);

  // Filling the same table again makes the fixture's service the active one, and the slots work
  // once more.
  Memory.Install(Bs);
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Bs.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Address), EFI_SUCCESS);
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // Size 0 and no buffer is enough to show that the call reached the service, since without an
  // active instance the slot would return EFI_NOT_READY.
  EXPECT_EQ(Bs.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Bs.FreePages(Address, 1), EFI_SUCCESS);
}

}  // namespace
