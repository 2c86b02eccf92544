// Pool allocation: blocks carved from chunks of pages of the pool's type,
// so pool memory shows in the memory map under the type it was asked for.
#include <cstring>
#include <iterator>

#include "MemoryServices.h"

namespace Dxe {

namespace {

// Pool blocks are 8-byte aligned, like the firmware's pool.
constexpr uint64_t PoolAlignment = 8;
constexpr uint64_t ChunkPages = 16;
constexpr uint64_t ChunkSize = ChunkPages * EFI_PAGE_SIZE;
// Larger requests get a chunk of their own, which goes back as soon as the
// block is freed.
constexpr uint64_t SharedChunkLimit = ChunkSize / 2;

}  // namespace

EFI_STATUS MemoryServices::AllocatePool(UINT32 PoolType, UINTN Size, VOID **Buffer)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Buffer == nullptr || !ValidAllocationType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (InjectFailure(PoolType)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size > UINT64_MAX - EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A zero-byte request still gets a block of its own, so the pointer is
  // unique and can be freed.
  uint64_t Rounded = (Size + PoolAlignment - 1) & ~(PoolAlignment - 1);
  if (Rounded == 0) {
    Rounded = PoolAlignment;
  }

  uint64_t ChunkBase = 0;
  uint64_t Offset = 0;
  if (Rounded <= SharedChunkLimit) {
    for (auto &[Base, Chunk] : Chunks_) {
      if (Chunk.Type != PoolType || !Chunk.Shared) {
        continue;
      }
      // First fit between the blocks already in the chunk.
      uint64_t At = 0;
      for (const auto &[UsedOffset, UsedSize] : Chunk.Used) {
        if (UsedOffset - At >= Rounded) {
          break;
        }
        At = UsedOffset + UsedSize;
      }
      if (Chunk.Size - At >= Rounded) {
        ChunkBase = Base;
        Offset = At;
        break;
      }
    }
  }
  if (ChunkBase == 0) {
    uint64_t Pages = Rounded <= SharedChunkLimit ? ChunkPages : EFI_SIZE_TO_PAGES(Rounded);
    EFI_PHYSICAL_ADDRESS Base = 0;
    if (EFI_ERROR(TakePages(AllocateAnyPages, PoolType, Pages, &Base))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Chunks_[Base] = PoolChunk{Base, Pages << EFI_PAGE_SHIFT, PoolType, Rounded <= SharedChunkLimit, {}};
    ChunkBase = Base;
    Offset = 0;
  }
  Chunks_[ChunkBase].Used[Offset] = Rounded;
  uint64_t Address = ChunkBase + Offset;
  PoolBlocks_[Address] = PoolBlock{ChunkBase, Rounded, Size, PoolType};
  *Buffer = reinterpret_cast<VOID *>(Address);
  Changed();
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePool(VOID *Buffer)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Only the exact pointer AllocatePool returned is accepted: a pointer
  // into a block, a double free or foreign memory is refused and nothing
  // is touched.
  auto It = PoolBlocks_.find(reinterpret_cast<uint64_t>(Buffer));
  if (Buffer == nullptr || It == PoolBlocks_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  PoolBlock Block = It->second;
  PoolBlocks_.erase(It);
  Poison(reinterpret_cast<uint64_t>(Buffer), Block.Rounded);
  PoolChunk &Chunk = Chunks_.at(Block.Chunk);
  Chunk.Used.erase(reinterpret_cast<uint64_t>(Buffer) - Block.Chunk);
  if (Chunk.Used.empty()) {
    Poison(Chunk.Base, Chunk.Size);
    SetType(Chunk.Base, Chunk.Base + Chunk.Size, EfiConventionalMemory);
    Chunks_.erase(Block.Chunk);
  }
  Changed();
  return EFI_SUCCESS;
}

}  // namespace Dxe
