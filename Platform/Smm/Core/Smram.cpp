/*
 * Hands out SMRAM as whole pages and as smaller pool buffers, both backed by one used-flag per
 * page. Pool requests take their pages from the page allocator: small ones are cut from carved
 * pages and recycled through per-class free lists, large ones get pages of their own. Page map,
 * free lists and live count share one non-recursive mutex, so public calls take it and then use
 * helpers that expect it held. Addresses are dereferenced directly as pointers, so the range must
 * be mapped at those same addresses.
 */
#include "Smram.h"

#include <cstring>
#include <stdexcept>

namespace Smm {

SmramAllocator::SmramAllocator(uint64_t Base, uint64_t Size) : Base_(Base), Size_(Size)
{
  // The wrap test also refuses a range ending exactly at 2^64, where Base + Size becomes 0.
  if ((Base & EFI_PAGE_MASK) != 0 || (Size & EFI_PAGE_MASK) != 0 || Size == 0 || Base + Size < Base) {
    throw std::invalid_argument("SMRAM must be a non-empty page-aligned range");
  }
  Used_.assign(Size >> EFI_PAGE_SHIFT, false);
}

bool SmramAllocator::Overlaps(uint64_t Address, uint64_t Length) const
{
  if (Length == 0) {
    return false;
  }
  // Inclusive ends avoid overflow: Address 0xFFFFFFFFFFFFF000 with Length 0x2000 gives Last 0xFFF,
  // which is below Address and so is clamped.
  uint64_t Last = Address + (Length - 1);
  if (Last < Address) {
    Last = UINT64_MAX;  // the range wraps: it reaches the top of the address space
  }
  return Address <= Base_ + (Size_ - 1) && Last >= Base_;
}

// Does no bounds check; callers must keep FirstPage + Pages within the page map and hold the lock.
bool SmramAllocator::RunFree(uint64_t FirstPage, uint64_t Pages) const
{
  for (uint64_t Page = FirstPage; Page < FirstPage + Pages; Page++) {
    if (Used_[Page]) {
      return false;
    }
  }
  return true;
}

EFI_STATUS SmramAllocator::AllocatePages(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return AllocatePagesLocked(Type, Pages, Memory);
}

EFI_STATUS SmramAllocator::AllocatePagesLocked(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  if (Memory == nullptr || Pages == 0 || Type >= MaxAllocateType) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t Total = Used_.size();
  // Besides rejecting hopeless requests, this keeps Total - Pages and the page sums below from
  // wrapping.
  if (Pages > Total) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  uint64_t First;
  if (Type == AllocateAddress) {
    if ((*Memory & EFI_PAGE_MASK) != 0 || *Memory < Base_ || ((*Memory - Base_) >> EFI_PAGE_SHIFT) + Pages > Total) {
      return EFI_NOT_FOUND;
    }
    First = (*Memory - Base_) >> EFI_PAGE_SHIFT;
    if (!RunFree(First, Pages)) {
      return EFI_NOT_FOUND;
    }
  } else {
    // Highest fit first, as firmware allocators do.
    uint64_t Top = Total - Pages;  // highest first page that fits
    if (Type == AllocateMaxAddress) {
      // A limit below the end of the lowest possible run fails here, before the subtraction of
      // Base_ could underflow.
      if (*Memory < Base_ + (static_cast<uint64_t>(Pages) << EFI_PAGE_SHIFT) - 1) {
        return EFI_OUT_OF_RESOURCES;
      }
      // With Base_ 0x1000000 and limit 0x1003FFF this is 4, so two pages may start at page 2 at
      // most; limit 0x1003FFE gives 3 and lowers that to page 1.
      uint64_t LastPage = (*Memory - Base_ + 1) >> EFI_PAGE_SHIFT;  // pages wholly at or below the limit
      if (LastPage < Pages) {
        return EFI_OUT_OF_RESOURCES;
      }
      if (LastPage - Pages < Top) {
        Top = LastPage - Pages;
      }
    }
    bool Found = false;
    // Counts down from Top to 0 inclusive; testing before the decrement ends the unsigned loop
    // after page 0.
    for (uint64_t Candidate = Top + 1; Candidate-- > 0;) {
      if (RunFree(Candidate, Pages)) {
        First = Candidate;
        Found = true;
        break;
      }
    }
    if (!Found) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  for (uint64_t Page = First; Page < First + Pages; Page++) {
    Used_[Page] = true;
  }
  *Memory = Base_ + (First << EFI_PAGE_SHIFT);
  return EFI_SUCCESS;
}

EFI_STATUS SmramAllocator::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Pages == 0 || (Memory & EFI_PAGE_MASK) != 0 || Memory < Base_) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t First = (Memory - Base_) >> EFI_PAGE_SHIFT;
  // Comparing with the remaining pages, rather than adding Pages to First, cannot overflow for a
  // huge count.
  if (First >= Used_.size() || Pages > Used_.size() - First) {
    return EFI_NOT_FOUND;
  }
  // The whole run is checked before any flag is cleared, so a failed call leaves the map
  // unchanged.
  for (uint64_t Page = First; Page < First + Pages; Page++) {
    if (!Used_[Page]) {
      return EFI_NOT_FOUND;
    }
  }
  for (uint64_t Page = First; Page < First + Pages; Page++) {
    Used_[Page] = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmramAllocator::AllocatePool(UINTN Size, VOID **Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = nullptr;
  // Also bounds Size so that adding the header below cannot wrap.
  if (Size > Size_) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::lock_guard<std::mutex> Guard(Lock_);
  const uint64_t Needed = Size + sizeof(PoolHeader);
  PoolHeader *Header = nullptr;
  uint32_t Class = 0;
  // Picks the smallest class that holds buffer plus header: Size 100 needs 116 and gets 128, Size
  // 4080 just fits 4096, and Size 4081 falls through to two whole pages.
  while (Class < ClassSizes.size() && ClassSizes[Class] < Needed) {
    Class++;
  }
  if (Class == ClassSizes.size()) {
    UINTN Pages = EFI_SIZE_TO_PAGES(Needed);
    EFI_PHYSICAL_ADDRESS Memory;
    // The lock is already held, so calling AllocatePages here would deadlock.
    EFI_STATUS Status = AllocatePagesLocked(AllocateAnyPages, Pages, &Memory);
    if (EFI_ERROR(Status)) {
      return EFI_OUT_OF_RESOURCES;
    }
    Header = reinterpret_cast<PoolHeader *>(Memory);
    *Header = {LiveSignature, LargeClass, Pages};
  } else {
    if (FreeBlocks_[Class] == nullptr) {
      // Carve a fresh page into blocks of this class.
      EFI_PHYSICAL_ADDRESS Memory;
      if (EFI_ERROR(AllocatePagesLocked(AllocateAnyPages, 1, &Memory))) {
        return EFI_OUT_OF_RESOURCES;
      }
      // A 128-byte class yields 32 blocks per page. Each is pushed at the list head, so the
      // highest one is handed out first.
      for (uint64_t Offset = 0; Offset + ClassSizes[Class] <= EFI_PAGE_SIZE; Offset += ClassSizes[Class]) {
        auto *Block = reinterpret_cast<PoolHeader *>(Memory + Offset);
        Block->Signature = FreeSignature;
        Block->Class = Class;
        void *Next = FreeBlocks_[Class];
        // The link to the next free block lives in the payload; even the 32-byte class has 16
        // bytes there.
        memcpy(Block + 1, &Next, sizeof(Next));
        FreeBlocks_[Class] = Block;
      }
    }
    Header = static_cast<PoolHeader *>(FreeBlocks_[Class]);
    void *Next;
    memcpy(&Next, Header + 1, sizeof(Next));
    FreeBlocks_[Class] = Next;
    *Header = {LiveSignature, Class, Size};
  }
  LivePools_++;
  *Buffer = Header + 1;
  return EFI_SUCCESS;
}

EFI_STATUS SmramAllocator::FreePool(VOID *Buffer)
{
  auto Address = reinterpret_cast<uint64_t>(Buffer);
  // The lower bound leaves room for a header before Buffer, so stepping back stays inside SMRAM.
  if (Buffer == nullptr || (Address & 0xF) != 0 || Address < Base_ + sizeof(PoolHeader) ||
      Address >= Base_ + Size_) {
    return EFI_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> Guard(Lock_);
  auto *Header = static_cast<PoolHeader *>(Buffer) - 1;
  uint64_t Page = (reinterpret_cast<uint64_t>(Header) - Base_) >> EFI_PAGE_SHIFT;
  // The page flag is tested before the header is read; the signature then tells a live block from
  // one already on a free list.
  if (!Used_[Page] || Header->Signature != LiveSignature) {
    return EFI_INVALID_PARAMETER;
  }
  LivePools_--;
  if (Header->Class == LargeClass) {
    // For page-backed buffers Size holds the page count, not bytes.
    uint64_t Pages = Header->Size;
    Header->Signature = FreeSignature;
    for (uint64_t P = Page; P < Page + Pages && P < Used_.size(); P++) {
      Used_[P] = false;
    }
    return EFI_SUCCESS;
  }
  if (Header->Class >= ClassSizes.size()) {
    return EFI_INVALID_PARAMETER;
  }
  // The block returns to its class list only. Its page stays marked used, so carved pages never go
  // back to the page allocator.
  Header->Signature = FreeSignature;
  void *Next = FreeBlocks_[Header->Class];
  memcpy(Header + 1, &Next, sizeof(Next));
  FreeBlocks_[Header->Class] = Header;
  return EFI_SUCCESS;
}

// Pages carved into pool blocks count as used even when all their blocks are free.
uint64_t SmramAllocator::FreePageCount() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  uint64_t Free = 0;
  for (bool Used : Used_) {
    Free += Used ? 0 : 1;
  }
  return Free;
}

// Counts pool buffers only; direct page allocations do not appear here.
uint64_t SmramAllocator::LivePoolCount() const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return LivePools_;
}

}  // namespace Smm
