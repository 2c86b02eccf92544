// SMRAM (the TSEG range of simulated RAM) and the SMM core's own page and
// pool allocator over it.  Nothing else hands out this memory: the DXE
// allocator never sees the range (the boot runner reserves it).
#pragma once

#include <Uefi/Uefi.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Smm {

class SmramAllocator {
 public:
  // Base and Size are page aligned.
  SmramAllocator(uint64_t Base, uint64_t Size);
  SmramAllocator(const SmramAllocator &) = delete;
  SmramAllocator &operator=(const SmramAllocator &) = delete;

  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  // True when [Address, Address + Length) overlaps SMRAM.
  bool Overlaps(uint64_t Address, uint64_t Length) const;

  // AllocateAnyPages takes the highest free pages; AllocateMaxAddress the
  // highest at or below *Memory; AllocateAddress exactly *Memory.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  // Every page of the range must be allocated.
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // 16-byte aligned buffers.
  EFI_STATUS AllocatePool(UINTN Size, VOID **Buffer);
  // Refuses what is not a live pool buffer of this allocator (a second free,
  // a pointer into the middle of a buffer, memory outside SMRAM).
  EFI_STATUS FreePool(VOID *Buffer);

  uint64_t FreePageCount() const;
  uint64_t LivePoolCount() const;

 private:
  struct PoolHeader {
    uint32_t Signature;
    uint32_t Class;  // size class index, or LargeClass for page-backed buffers
    uint64_t Size;   // requested size; for large buffers the page count
  };
  static_assert(sizeof(PoolHeader) == 16);
  static constexpr uint32_t LiveSignature = 0x6C6F6F70;  // "pool"
  static constexpr uint32_t FreeSignature = 0x65657266;  // "free"
  static constexpr uint32_t LargeClass = 0xFFFFFFFF;
  // Block sizes (header included) of the small classes.
  static constexpr std::array<uint32_t, 8> ClassSizes = {32, 64, 128, 256, 512, 1024, 2048, 4096};

  EFI_STATUS AllocatePagesLocked(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  bool RunFree(uint64_t FirstPage, uint64_t Pages) const;

  const uint64_t Base_;
  const uint64_t Size_;
  mutable std::mutex Lock_;
  std::vector<bool> Used_;  // per page
  std::array<void *, ClassSizes.size()> FreeBlocks_{};  // intrusive free lists
  uint64_t LivePools_ = 0;
};

}  // namespace Smm
