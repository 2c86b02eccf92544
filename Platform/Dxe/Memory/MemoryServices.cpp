// Page allocation and the memory map.  Pool allocation is in MemoryPool.cpp.
#include "MemoryServices.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace Dxe {

namespace {

// Masks the offset inside a page: a nonzero result means an address or size is not page aligned,
// and the complement rounds down to a page.
constexpr uint64_t PageMask = EFI_PAGE_MASK;
// Memory types from here up belong to OEMs and OS loaders and are valid
// allocation types; the range between EfiMaxMemoryType and here is not.
constexpr UINT32 OemReservedMin = 0x70000000;
// Poisoning touches every page it fills, which commits host memory a large
// untouched allocation never used; beyond this size only both ends are
// poisoned.
constexpr uint64_t FullPoisonLimit = 16ULL << 20;
// Has to stay at or below half of FullPoisonLimit, so that the two poisoned ends of a large range
// cannot overlap or run past it.
constexpr uint64_t PartialPoison = 1ULL << 20;

// The boot-services slots are plain function pointers with no context argument, so the thunks
// below find their object through this one process-wide pointer.
std::atomic<MemoryServices *> ActiveInstance{nullptr};

// Derives the attribute bits of a map entry from its type alone; nothing is stored per region. OEM
// and OS loader types have no case of their own and take the default, so they carry no runtime
// bit.
UINT64 AttributesOf(UINT32 Type)
{
  switch (Type) {
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
      return EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
      return EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
    default:
      return EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  }
}

// The thunks turn a table call into a method call on whichever instance is active at that moment,
// and answer EFI_NOT_READY when there is none. The cast to UINT32 lets values beyond the
// enumerators, such as 0x80000001, reach ValidAllocationType as unsigned numbers.
EFI_STATUS EFIAPI AllocatePagesThunk(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS *Memory)
{
  MemoryServices *Services = MemoryServices::Active();
  return Services == nullptr ? EFI_NOT_READY
                             : Services->AllocatePages(Type, static_cast<UINT32>(MemoryType), Pages, Memory);
}

EFI_STATUS EFIAPI FreePagesThunk(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  MemoryServices *Services = MemoryServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI GetMemoryMapThunk(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                    UINTN *DescriptorSize, UINT32 *DescriptorVersion)
{
  MemoryServices *Services = MemoryServices::Active();
  return Services == nullptr
             ? EFI_NOT_READY
             : Services->GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  MemoryServices *Services = MemoryServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->AllocatePool(static_cast<UINT32>(PoolType), Size, Buffer);
}

EFI_STATUS EFIAPI FreePoolThunk(VOID *Buffer)
{
  MemoryServices *Services = MemoryServices::Active();
  return Services == nullptr ? EFI_NOT_READY : Services->FreePool(Buffer);
}

}  // namespace

MemoryServices::MemoryServices(Machine::PhysicalMemory &Ram) : Ram_(Ram) {}

MemoryServices::~MemoryServices()
{
  // compare_exchange_strong takes the expected value by reference, so it needs a local copy of
  // this. The pointer is cleared only if it still names this object; destroying an instance that
  // another has replaced leaves the newer one active.
  MemoryServices *Self = this;
  ActiveInstance.compare_exchange_strong(Self, nullptr);
}

MemoryServices *MemoryServices::Active()
{
  return ActiveInstance.load(std::memory_order_acquire);
}

void MemoryServices::Install(EFI_BOOT_SERVICES &Bs)
{
  Bs.AllocatePages = AllocatePagesThunk;
  Bs.FreePages = FreePagesThunk;
  Bs.GetMemoryMap = GetMemoryMapThunk;
  Bs.AllocatePool = AllocatePoolThunk;
  Bs.FreePool = FreePoolThunk;
  // Stored after the slots are filled, and paired with the acquire load in Active. Since the
  // thunks look the instance up on each call, installing a second object also redirects tables
  // filled earlier by the first.
  ActiveInstance.store(this, std::memory_order_release);
}

// --- Set-up -------------------------------------------------------------

void MemoryServices::AddFreeRange(uint64_t Base, uint64_t Size)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // The last test catches wrap-around. A range ending exactly at the top of the address space is
  // refused too, because Base + Size becomes 0 there.
  if (Size == 0 || (Base & PageMask) != 0 || (Size & PageMask) != 0 || Base + Size < Base) {
    throw std::invalid_argument("free range not page aligned");
  }
  if (!Ram_.Contains(Base, Size)) {
    throw std::invalid_argument("free range is not mapped RAM");
  }
  // Regions are disjoint and sorted, so two checks are enough: the first region starting at or
  // above Base must not start before the new end, and the one before it must not reach past Base.
  auto After = Regions_.lower_bound(Base);
  if (After != Regions_.end() && After->first < Base + Size) {
    throw std::invalid_argument("free range overlaps a described range");
  }
  if (After != Regions_.begin() && std::prev(After)->second.End > Base) {
    throw std::invalid_argument("free range overlaps a described range");
  }
  // SetType merges like neighbours, so two free ranges that touch become one region and an
  // allocation may span both.
  SetType(Base, Base + Size, EfiConventionalMemory);
  Changed();
}

// Works by retyping the regions only and records no page block. FindFree then skips the range
// because it is not conventional, and FreePages refuses it because no block covers it.
void MemoryServices::Reserve(uint64_t Base, uint64_t Size, EFI_MEMORY_TYPE Type)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (Size == 0 || (Base & PageMask) != 0 || (Size & PageMask) != 0 || Base + Size < Base) {
    throw std::invalid_argument("reserved range not page aligned");
  }
  if (Type == EfiConventionalMemory) {
    throw std::invalid_argument("reserve conventional memory with AddFreeRange");
  }
  uint64_t End = Base + Size;
  auto Overlaps = [&](const auto &Blocks, auto SizeOf) {
    // upper_bound skips a block that starts at or below Base, yet that block may reach into the
    // range, so the search steps back one. With a two-page block at 0x10000000 and Base
    // 0x10001000, the block ends at 0x10002000 and the overlap is found.
    auto It = Blocks.upper_bound(Base);
    if (It != Blocks.begin()) {
      --It;
    }
    for (; It != Blocks.end() && It->first < End; ++It) {
      if (It->first + SizeOf(It->second) > Base) {
        return true;
      }
    }
    return false;
  };
  // Pool is checked by whole chunks rather than by single blocks, because the unused part of a
  // chunk also belongs to the pool.
  if (Overlaps(PageBlocks_, [](const PageBlock &B) { return B.Pages << EFI_PAGE_SHIFT; }) ||
      Overlaps(Chunks_, [](const PoolChunk &C) { return C.Size; })) {
    throw std::invalid_argument("reserved range overlaps memory already handed out");
  }
  SetType(Base, End, Type);
  Changed();
}

// --- The region map -----------------------------------------------------

void MemoryServices::SetType(uint64_t Base, uint64_t End, UINT32 Type)
{
  // Split the regions that straddle either edge, drop what lies inside and
  // put one region in their place, merged with like neighbours.
  auto SplitAt = [this](uint64_t At) {
    // Finds the region with the highest start at or below At, the only one that can contain it.
    auto It = Regions_.upper_bound(At);
    if (It == Regions_.begin()) {
      return;
    }
    --It;
    if (It->first < At && At < It->second.End) {
      // The upper half must be created first, while the old end is still known. Inserting into a
      // std::map leaves It valid, so the lower half can then be cut short.
      Regions_[At] = Region{It->second.End, It->second.Type};
      It->second.End = At;
    }
  };
  SplitAt(Base);
  SplitAt(End);
  // After both splits no region crosses an edge, so each one that starts inside the range also
  // ends inside it and can be dropped whole.
  for (auto It = Regions_.lower_bound(Base); It != Regions_.end() && It->first < End;) {
    It = Regions_.erase(It);
  }
  auto Current = Regions_.emplace(Base, Region{End, Type}).first;
  // The upper neighbour is absorbed before the lower one, because the lower merge copies Current's
  // end, which must already include it. Freeing the middle of three pieces thus leaves a single
  // region.
  auto Next = std::next(Current);
  if (Next != Regions_.end() && Next->first == End && Next->second.Type == Type) {
    Current->second.End = Next->second.End;
    Regions_.erase(Next);
  }
  if (Current != Regions_.begin()) {
    auto Previous = std::prev(Current);
    if (Previous->second.End == Base && Previous->second.Type == Type) {
      Previous->second.End = Current->second.End;
      Regions_.erase(Current);
    }
  }
}

// Walks the regions from the one holding Base, with At marking how far the range is proven. A gap,
// another type, or running out of regions before End gives false.
bool MemoryServices::RangeIs(uint64_t Base, uint64_t End, UINT32 Type) const
{
  auto It = Regions_.upper_bound(Base);
  if (It == Regions_.begin()) {
    return false;
  }
  --It;
  uint64_t At = Base;
  for (; It != Regions_.end() && At < End; ++It) {
    if (It->first > At || It->second.End <= At || It->second.Type != Type) {
      return false;
    }
    At = It->second.End;
  }
  return At >= End;
}

// Searches from the highest region down and returns the top of the first one that fits: two pages
// from a free region ending at 0x20700000 give 0x206FE000. Pages must be small enough for the
// shift not to overflow, which TakePages checks first.
uint64_t MemoryServices::FindFree(uint64_t Pages, uint64_t Limit) const
{
  uint64_t Size = Pages << EFI_PAGE_SHIFT;
  for (auto It = Regions_.rbegin(); It != Regions_.rend(); ++It) {
    if (It->second.Type != EfiConventionalMemory || It->first >= Limit) {
      continue;
    }
    // A region crossing Limit can still serve with its lower part. Its start is below Limit here,
    // so the subtraction that follows cannot wrap.
    uint64_t Top = It->second.End < Limit ? It->second.End : Limit;
    if (Top - It->first >= Size) {
      return Top - Size;
    }
  }
  return 0;
}

void MemoryServices::Poison(uint64_t Base, uint64_t Size) const
{
  auto *Bytes = reinterpret_cast<uint8_t *>(Base);
  if (Size <= FullPoisonLimit) {
    std::memset(Bytes, FreePoison, Size);
    return;
  }
  std::memset(Bytes, FreePoison, PartialPoison);
  std::memset(Bytes + Size - PartialPoison, FreePoison, PartialPoison);
}

// --- Checks shared by pages and pool -------------------------------------

bool MemoryServices::ValidAllocationType(UINT32 MemoryType)
{
  // Conventional memory is what is free, and persistent memory is not the
  // firmware's to allocate: neither can be asked for.
  if (MemoryType >= OemReservedMin) {
    return true;
  }
  // Types from EfiMaxMemoryType up to the OEM range fail here: 0x6FFFFFFF is refused while
  // 0x70000000 has already been accepted above.
  return MemoryType < EfiMaxMemoryType && MemoryType != EfiConventionalMemory &&
         MemoryType != EfiPersistentMemory;
}

// Counts the call and decides whether it must fail. The countdown fires once: after
// FailAllocation(3) two calls lower it to 1, the third brings it to 0 and fails, and from then on
// 0 means switched off.
bool MemoryServices::InjectFailure(UINT32 MemoryType)
{
  Allocations_++;
  if (FailAt_ != 0 && --FailAt_ == 0) {
    return true;
  }
  auto It = FailTypes_.find(MemoryType);
  // FailType with Fail set to false leaves an entry behind, so its value has to be looked at, not
  // just its presence.
  return It != FailTypes_.end() && It->second;
}

void MemoryServices::FailAllocation(uint64_t Nth)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  FailAt_ = Nth;
}

void MemoryServices::FailType(UINT32 MemoryType, bool Fail)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  FailTypes_[MemoryType] = Fail;
}

void MemoryServices::ClearFailures()
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // Only the pending failures are dropped; the count that AllocationCount reports keeps running.
  FailAt_ = 0;
  FailTypes_.clear();
}

uint64_t MemoryServices::AllocationCount() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return Allocations_;
}

// --- Pages --------------------------------------------------------------

EFI_STATUS MemoryServices::TakePages(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINT64 Pages,
                                     EFI_PHYSICAL_ADDRESS *Memory)
{
  // Rejects page counts whose size in bytes would overflow the shift below and make a huge request
  // look small.
  if (Pages > (UINT64_MAX >> EFI_PAGE_SHIFT)) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  uint64_t Size = Pages << EFI_PAGE_SHIFT;
  uint64_t Base = 0;
  switch (Type) {
    case AllocateAnyPages:
      // The first pass sees only memory below 4 GB, including the lower part of a region that
      // crosses it; the second runs only when that finds nothing.
      Base = FindFree(Pages, Below4G);
      if (Base == 0) {
        Base = FindFree(Pages, UINT64_MAX);
      }
      break;
    case AllocateMaxAddress: {
      // *Memory is the highest address the allocation may include.
      uint64_t Limit = (*Memory == UINT64_MAX) ? (UINT64_MAX & ~PageMask) : ((*Memory + 1) & ~PageMask);
      // Limit is exclusive and rounded down to a page. For *Memory of 0x10001FFE it becomes
      // 0x10001000, so the page at 0x10000000 is the highest candidate. UINT64_MAX is handled
      // apart because adding 1 would wrap to 0.
      Base = FindFree(Pages, Limit);
      break;
    }
    default:
      Base = *Memory;
      if ((Base & PageMask) != 0 || Base + Size < Base || !RangeIs(Base, Base + Size, EfiConventionalMemory)) {
        return EFI_NOT_FOUND;
      }
      break;
  }
  if (Base == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Changes the region map only. Recording the block and moving the map key are left to the
  // caller, as AllocatePages does.
  SetType(Base, Base + Size, MemoryType);
  *Memory = Base;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::AllocatePages(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (static_cast<UINT32>(Type) >= MaxAllocateType || !ValidAllocationType(MemoryType) || Memory == nullptr ||
      Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Comes after the argument checks, so invalid calls neither count nor use up an injected
  // failure, and before TakePages, so nothing has to be undone.
  if (InjectFailure(MemoryType)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Works on a copy so that a failed request leaves the caller's *Memory as it was.
  EFI_PHYSICAL_ADDRESS Base = *Memory;
  EFI_STATUS Status = TakePages(Type, MemoryType, Pages, &Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Adjacent blocks of one type merge in Regions_ but stay separate here, and FreePages relies on
  // these records to tell what was handed out.
  PageBlocks_[Base] = PageBlock{Pages, MemoryType};
  *Memory = Base;
  Changed();
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  // The page count is compared with the room left above Memory, so computing End below cannot
  // overflow.
  if ((Memory & PageMask) != 0 || Pages == 0 || Pages > ((UINT64_MAX - Memory) >> EFI_PAGE_SHIFT)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t End = Memory + (static_cast<uint64_t>(Pages) << EFI_PAGE_SHIFT);

  // Every page must belong to blocks AllocatePages handed out; pool pages,
  // reserved ranges and free memory are refused before anything changes.
  // A part of a block may be freed (aligned allocations free their slack).
  auto First = PageBlocks_.upper_bound(Memory);
  if (First == PageBlocks_.begin()) {
    return EFI_NOT_FOUND;
  }
  --First;
  uint64_t At = Memory;
  // Checks the whole range before touching it: each block must begin at or before At and end after
  // it, so the range may cross adjacent blocks, even of different types, but not a gap.
  for (auto It = First; At < End; ++It) {
    uint64_t BlockEnd = (It == PageBlocks_.end()) ? 0 : It->first + (It->second.Pages << EFI_PAGE_SHIFT);
    if (It == PageBlocks_.end() || It->first > At || BlockEnd <= At) {
      return EFI_NOT_FOUND;
    }
    At = BlockEnd;
  }

  for (auto It = First; It != PageBlocks_.end() && It->first < End;) {
    uint64_t BlockBase = It->first;
    uint64_t BlockEnd = BlockBase + (It->second.Pages << EFI_PAGE_SHIFT);
    UINT32 Type = It->second.Type;
    // Erased before the leftovers are added, because a remaining head is stored under the same
    // key. Freeing pages 2 to 3 of an eight-page block leaves two pages at its base and four
    // starting at End.
    It = PageBlocks_.erase(It);
    if (BlockBase < Memory) {
      PageBlocks_[BlockBase] = PageBlock{(Memory - BlockBase) >> EFI_PAGE_SHIFT, Type};
    }
    if (BlockEnd > End) {
      It = PageBlocks_.emplace(End, PageBlock{(BlockEnd - End) >> EFI_PAGE_SHIFT, Type}).first;
      break;
    }
  }
  Poison(Memory, End - Memory);
  // Merging with free neighbours restores the map to the shape it had before the allocation.
  SetType(Memory, End, EfiConventionalMemory);
  Changed();
  return EFI_SUCCESS;
}

// --- The memory map -----------------------------------------------------

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryServices::Map() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  std::vector<EFI_MEMORY_DESCRIPTOR> Out;
  Out.reserve(Regions_.size());
  for (const auto &[Base, Entry] : Regions_) {
    EFI_MEMORY_DESCRIPTOR Descriptor{};
    Descriptor.Type = Entry.Type;
    Descriptor.PhysicalStart = Base;
    Descriptor.VirtualStart = 0;
    Descriptor.NumberOfPages = (Entry.End - Base) >> EFI_PAGE_SHIFT;
    Descriptor.Attribute = AttributesOf(Entry.Type);
    Out.push_back(Descriptor);
  }
  return Out;
}

EFI_STATUS MemoryServices::GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                        UINTN *DescriptorSizeOut, UINT32 *DescriptorVersion)
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The descriptor size and version come back even when the buffer is too
  // small, so a caller can size its buffer from the first call.
  if (DescriptorSizeOut != nullptr) {
    *DescriptorSizeOut = DescriptorSize;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // Map takes Lock_ again while this method holds it, which is why the mutex is recursive.
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors = Map();
  UINTN Needed = Descriptors.size() * DescriptorSize;
  // Tested before the null check on MemoryMap, so the usual first call with size 0 and no buffer
  // learns the needed size. MapKey is left unwritten on both failure paths.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : Descriptors) {
    // Each slot is longer than the structure copied into it, so the tail is zeroed to keep stale
    // buffer contents out of the result.
    std::memset(Out, 0, DescriptorSize);
    std::memcpy(Out, &Descriptor, sizeof(Descriptor));
    Out += DescriptorSize;
  }
  *MemoryMapSize = Needed;
  // Read under the same lock as the descriptors, so key and map belong together.
  if (MapKey != nullptr) {
    *MapKey = MapKey_;
  }
  return EFI_SUCCESS;
}

UINTN MemoryServices::MapKey() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  return MapKey_;
}

// --- Statistics ---------------------------------------------------------

MemoryTypeStats MemoryServices::Collect(const UINT32 *Type) const
{
  // Counts the records of live blocks, not the regions, so reserved ranges do not appear. Pool
  // bytes are the sizes requested, before rounding.
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  MemoryTypeStats Stats;
  for (const auto &[Base, Block] : PageBlocks_) {
    if (Type == nullptr || Block.Type == *Type) {
      Stats.PageBlocks++;
      Stats.Pages += Block.Pages;
    }
  }
  for (const auto &[Address, Block] : PoolBlocks_) {
    if (Type == nullptr || Block.Type == *Type) {
      Stats.PoolBlocks++;
      Stats.PoolBytes += Block.Requested;
    }
  }
  return Stats;
}

MemoryTypeStats MemoryServices::Stats(UINT32 MemoryType) const
{
  return Collect(&MemoryType);
}

MemoryTypeStats MemoryServices::TotalStats() const
{
  return Collect(nullptr);
}

uint64_t MemoryServices::FreePageCount() const
{
  std::lock_guard<std::recursive_mutex> Guard(Lock_);
  uint64_t Pages = 0;
  for (const auto &[Base, Entry] : Regions_) {
    if (Entry.Type == EfiConventionalMemory) {
      Pages += (Entry.End - Base) >> EFI_PAGE_SHIFT;
    }
  }
  return Pages;
}

}  // namespace Dxe
