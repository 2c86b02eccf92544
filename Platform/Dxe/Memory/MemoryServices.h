// Page and pool allocation of the host DXE core, over simulated RAM.
//
// The boot runner describes memory as free ranges (AddFreeRange) and carves
// out what is not the firmware's to hand out (Reserve: SMRAM, the HOB list,
// MMIO windows).  Drivers then reach AllocatePages, FreePages, AllocatePool,
// FreePool and GetMemoryMap through the boot-services table; the host API
// below serves the boot runner and the tests (failure injection, live
// allocation statistics for leak checks).
//
// RAM is mapped at its own physical address, so an address handed out is
// also the pointer to the memory.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "PhysicalMemory.h"

namespace Dxe {

// Live allocations of one memory type.
struct MemoryTypeStats {
  uint64_t PageBlocks = 0;  // AllocatePages blocks still held
  uint64_t Pages = 0;       // pages in those blocks
  uint64_t PoolBlocks = 0;  // AllocatePool blocks still held
  uint64_t PoolBytes = 0;   // bytes requested by those blocks
};

class MemoryServices {
 public:
  // Freed memory is filled with this byte, so a driver that keeps using a
  // buffer after freeing it reads garbage rather than its old data.
  static constexpr uint8_t FreePoison = 0xAF;
  // Firmware places AllocateAnyPages below 4 GB, where 32-bit DMA and
  // legacy structures can reach it, and only spills above when it must.
  static constexpr uint64_t Below4G = 0x100000000ULL;
  // Each descriptor GetMemoryMap returns is this long; callers must step
  // by the DescriptorSize they get back, not by sizeof(descriptor).
  static constexpr UINTN DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  explicit MemoryServices(Machine::PhysicalMemory &Ram);
  ~MemoryServices();
  MemoryServices(const MemoryServices &) = delete;
  MemoryServices &operator=(const MemoryServices &) = delete;

  // --- Set-up by the boot runner (throws std::invalid_argument on misuse).
  // [Base, Base + Size) becomes conventional memory.  It must be page
  // aligned, mapped RAM, and not yet described.
  void AddFreeRange(uint64_t Base, uint64_t Size);
  // Marks [Base, Base + Size) with Type: it is never handed out nor freed.
  // The range may lie outside RAM (MMIO) or inside a free range.
  void Reserve(uint64_t Base, uint64_t Size, EFI_MEMORY_TYPE Type);

  // --- The boot services, with the UEFI statuses.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS AllocatePool(UINT32 PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                          UINTN *DescriptorSizeOut, UINT32 *DescriptorVersion);

  // Points the allocation slots of Bs at this instance and makes it the
  // active one.
  void Install(EFI_BOOT_SERVICES &Bs);
  static MemoryServices *Active();

  // The key GetMemoryMap would return now (ExitBootServices compares it).
  UINTN MapKey() const;

  // --- Failure injection.  Failed allocations return EFI_OUT_OF_RESOURCES
  // and change nothing.
  // The Nth allocation from now (1 = the next one) fails.  0 cancels.
  void FailAllocation(uint64_t Nth);
  // Every allocation of MemoryType fails until cleared.
  void FailType(UINT32 MemoryType, bool Fail = true);
  void ClearFailures();
  // Allocation calls made so far (pages and pool, failed ones included).
  uint64_t AllocationCount() const;

  // --- Statistics of live allocations.
  MemoryTypeStats Stats(UINT32 MemoryType) const;
  MemoryTypeStats TotalStats() const;
  // Pages of conventional memory left.
  uint64_t FreePageCount() const;

  // The memory map as GetMemoryMap returns it (sorted, merged per type).
  std::vector<EFI_MEMORY_DESCRIPTOR> Map() const;

 private:
  struct Region {
    uint64_t End;
    UINT32 Type;
  };
  struct PageBlock {
    uint64_t Pages;
    UINT32 Type;
  };
  // Pool memory comes from chunks: runs of pages of the pool's type that
  // blocks are carved from.  A chunk whose last block is freed goes back.
  struct PoolChunk {
    uint64_t Base;
    uint64_t Size;
    UINT32 Type;
    bool Shared;                        // small blocks share it; else one large block
    std::map<uint64_t, uint64_t> Used;  // offset -> rounded block size
  };
  struct PoolBlock {
    uint64_t Chunk;     // base of its chunk
    uint64_t Rounded;   // bytes taken from the chunk
    uint64_t Requested; // bytes asked for
    UINT32 Type;
  };

  static bool ValidAllocationType(UINT32 MemoryType);
  // Live allocations of one type, or of every type when Type is null.
  MemoryTypeStats Collect(const UINT32 *Type) const;
  bool InjectFailure(UINT32 MemoryType);
  // Finds free pages: top-down below Limit (exclusive).  0 when none.
  uint64_t FindFree(uint64_t Pages, uint64_t Limit) const;
  bool RangeIs(uint64_t Base, uint64_t End, UINT32 Type) const;
  void SetType(uint64_t Base, uint64_t End, UINT32 Type);
  void Poison(uint64_t Base, uint64_t Size) const;
  EFI_STATUS TakePages(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINT64 Pages, EFI_PHYSICAL_ADDRESS *Memory);
  void Changed() { MapKey_++; }

  Machine::PhysicalMemory &Ram_;
  mutable std::recursive_mutex Lock_;
  std::map<uint64_t, Region> Regions_;       // base -> region; covers every described range
  std::map<uint64_t, PageBlock> PageBlocks_; // base -> pages handed out by AllocatePages
  std::map<uint64_t, PoolChunk> Chunks_;     // base -> chunk
  std::map<uint64_t, PoolBlock> PoolBlocks_; // address -> pool block handed out
  UINTN MapKey_ = 1;
  uint64_t Allocations_ = 0;
  uint64_t FailAt_ = 0;
  std::map<UINT32, bool> FailTypes_;
};

}  // namespace Dxe
