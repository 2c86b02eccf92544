/*
 * Keeps a map of the I/O space and serves the DXE Services calls that add, allocate, free, remove
 * and describe ranges of it; the memory space calls answer unsupported and the dispatcher calls
 * not found. The table holds plain function pointers that carry no object, so each I/O service
 * works on the youngest living table, which Active() returns. The map is a set of segments keyed
 * by base that cover the space without gaps, each with an exclusive end, a type and its owners; an
 * image handle marks it as held. Changes check the range first, then split at its borders, alter
 * the segments inside and merge equal neighbours.
 */
#include "DxeServicesTable.h"

#include <algorithm>

namespace Dxe {

namespace {

// Does not own the tables: each adds itself when constructed and takes itself out when destroyed.
// A newer table hides the older ones only as long as it lives.
std::vector<DxeServicesTable *> Tables;  // alive, oldest first

// Shared by the two memory space entries that take just an address and a length.
EFI_STATUS EFIAPI Unsupported2(EFI_PHYSICAL_ADDRESS, UINT64)
{
  return EFI_UNSUPPORTED;
}

// Tests that a non-empty range lies below Limit. It subtracts instead of adding, so a huge Length
// cannot wrap: with Limit 0x10000 and Base 0xFFF0, Length 0x10 fits and 0x11 does not. Callers
// rely on this before they compute Base + Length.
bool RangeFits(UINT64 Base, UINT64 Length, UINT64 Limit)
{
  return Length != 0 && Base < Limit && Length <= Limit - Base;
}

}  // namespace

// BootServices may be null; only GetIoSpaceMap uses it and fails without it. AddAllIo decides
// whether the space starts out as usable I/O or has to be added range by range.
DxeServicesTable::DxeServicesTable(EFI_BOOT_SERVICES *BootServices, bool AddAllIo) : BootServices(BootServices)
{
  // Clears everything first, so header fields not set below are zero.
  Services = {};
  Services.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  Services.Hdr.Revision = DXE_SERVICES_REVISION;
  Services.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  // The lambdas here capture nothing, which is what lets them convert to the plain function
  // pointers of the table.
  Services.AddMemorySpace = [](EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) EFIAPI -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  };
  Services.AllocateMemorySpace = [](EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS *,
                                    EFI_HANDLE, EFI_HANDLE) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  Services.FreeMemorySpace = Unsupported2;
  Services.RemoveMemorySpace = Unsupported2;
  Services.GetMemorySpaceDescriptor = [](EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *) EFIAPI
      -> EFI_STATUS { return EFI_UNSUPPORTED; };
  Services.SetMemorySpaceAttributes = [](EFI_PHYSICAL_ADDRESS, UINT64, UINT64) EFIAPI -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  };
  Services.GetMemorySpaceMap = [](UINTN *, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **) EFIAPI -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  };
  Services.AddIoSpace = AddIoSpace;
  Services.AllocateIoSpace = AllocateIoSpace;
  Services.FreeIoSpace = FreeIoSpace;
  Services.RemoveIoSpace = RemoveIoSpace;
  Services.GetIoSpaceDescriptor = GetIoSpaceDescriptor;
  Services.GetIoSpaceMap = GetIoSpaceMap;
  Services.Dispatch = []() EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
  Services.Schedule = [](EFI_HANDLE, const EFI_GUID *) EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
  Services.Trust = [](EFI_HANDLE, const EFI_GUID *) EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
  Services.ProcessFirmwareVolume = [](const VOID *, UINTN, EFI_HANDLE *) EFIAPI -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  };
  Services.SetMemorySpaceCapabilities = [](EFI_PHYSICAL_ADDRESS, UINT64, UINT64) EFIAPI -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  };

  // One segment from 0 to the limit. The lookups step back from upper_bound with std::prev, which
  // is valid for every address only because a segment with key 0 exists.
  Segments[0] = {IO_SPACE_LIMIT, AddAllIo ? EfiGcdIoTypeIo : EfiGcdIoTypeNonExistent, nullptr, nullptr};
  Tables.push_back(this);
}

// Removes this table wherever it stands in the list, so tables need not be destroyed in reverse
// order.
DxeServicesTable::~DxeServicesTable()
{
  Tables.erase(std::remove(Tables.begin(), Tables.end(), this), Tables.end());
}

DxeServicesTable *DxeServicesTable::Active()
{
  return Tables.empty() ? nullptr : Tables.back();
}

// Turns each segment's end into a length. The result is in ascending order, and its lengths add up
// to the whole space.
std::vector<DxeServicesTable::IoRange> DxeServicesTable::IoMap() const
{
  std::vector<IoRange> Map;
  for (const auto &[Base, Entry] : Segments) {
    Map.push_back({Base, Entry.End - Base, Entry.Type, Entry.ImageHandle, Entry.DeviceHandle});
  }
  return Map;
}

// Makes a segment begin at Address (Address inside the space).
void DxeServicesTable::SplitAt(UINT64 Address)
{
  // A range that reaches the end of the space has its upper border exactly at the limit, where no
  // segment may begin.
  if (Address >= IO_SPACE_LIMIT) {
    return;
  }
  // upper_bound finds the first segment beyond Address, so the one before it contains Address.
  auto Containing = std::prev(Segments.upper_bound(Address));
  if (Containing->first == Address) {
    return;
  }
  // Copied before the end is cut, since the upper part keeps the old end. Splitting [0, 0x100) at
  // 0x40 gives [0, 0x40) and [0x40, 0x100) with the same type and owners.
  Segment Upper = Containing->second;
  Containing->second.End = Address;
  Segments[Address] = Upper;
}

// Joins neighbours that agree in type and both handles. Adjacent allocations with the same owners
// thus become one segment, and their original borders are not kept.
void DxeServicesTable::Merge()
{
  for (auto Current = Segments.begin(); Current != Segments.end();) {
    auto Next = std::next(Current);
    if (Next == Segments.end()) {
      break;
    }
    const Segment &A = Current->second;
    const Segment &B = Next->second;
    if (A.Type == B.Type && A.ImageHandle == B.ImageHandle && A.DeviceHandle == B.DeviceHandle) {
      // The end is taken over before the erase, which destroys the segment B refers to. Current
      // then stays where it is, so a run of three equal segments collapses in two rounds.
      Current->second.End = B.End;
      Segments.erase(Next);
    } else {
      Current = Next;
    }
  }
}

// True if every segment that overlaps the range passes Test. It only reads and splits nothing; the
// caller must have checked the range with RangeFits, so that the sum does not wrap.
bool DxeServicesTable::RangeIs(UINT64 Base, UINT64 Length, bool (*Test)(const Segment &)) const
{
  UINT64 End = Base + Length;
  for (auto Entry = std::prev(Segments.upper_bound(Base)); Entry != Segments.end() && Entry->first < End; ++Entry) {
    if (!Test(Entry->second)) {
      return false;
    }
  }
  return true;
}

void DxeServicesTable::SetRange(UINT64 Base, UINT64 Length, EFI_GCD_IO_TYPE Type, EFI_HANDLE Image,
                                EFI_HANDLE Device)
{
  // Both borders are cut first, so the loop meets only segments that lie wholly inside the range.
  // It also guarantees a segment that starts exactly at Base for find to return.
  SplitAt(Base);
  SplitAt(Base + Length);
  for (auto Entry = Segments.find(Base); Entry != Segments.end() && Entry->first < Base + Length; ++Entry) {
    Entry->second.Type = Type;
    Entry->second.ImageHandle = Image;
    Entry->second.DeviceHandle = Device;
  }
  Merge();
}

// Looks for an unheld range of the given type below Limit, an exclusive bound. Alignment is a
// power of two, so 4 gives the mask 0xF and 16-byte alignment; the shift needs a value below 64,
// which AllocateIoSpace ensures.
bool DxeServicesTable::FindFree(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_IO_TYPE IoType, UINTN Alignment,
                                UINT64 Length, UINT64 Limit, UINT64 *Base) const
{
  const UINT64 AlignMask = (1ULL << Alignment) - 1;
  const bool TopDown =
      AllocateType == EfiGcdAllocateAnySearchTopDown || AllocateType == EfiGcdAllocateMaxAddressSearchTopDown;
  bool Found = false;
  for (const auto &[Start, Entry] : Segments) {
    if (Entry.Type != IoType || Entry.ImageHandle != nullptr) {
      continue;
    }
    // Free segments never touch each other (Merge joins them), so a range
    // must fit inside one of them.
    UINT64 End = std::min(Entry.End, Limit);
    if (TopDown) {
      // Keeps the subtraction below from wrapping when the segment ends too low.
      if (End < Length) {
        continue;
      }
      // Takes the highest start and rounds it down: End 0x1FF and Length 0x10 give 0x1EF, aligned
      // to 16 as 0x1E0. Rounding may fall below the segment, hence the next test.
      UINT64 Candidate = (End - Length) & ~AlignMask;
      if (Candidate >= Start && Candidate + Length <= End) {
        *Base = Candidate;
        Found = true;  // keep looking: a higher segment wins
      }
    } else {
      UINT64 Candidate = (Start + AlignMask) & ~AlignMask;
      // Rounding up turns a start of 0x101 into 0x110. The first test catches a wrap at the top;
      // the second catches a segment beyond Limit and keeps End - Candidate from wrapping.
      // Segments come in ascending order, so the first hit is the lowest.
      if (Candidate >= Start && Candidate < End && Length <= End - Candidate) {
        *Base = Candidate;
        return true;
      }
    }
  }
  return Found;
}

// Turns a non-existent range into reserved or I/O space without an owner. The whole range must be
// non-existent; a single part that was already added refuses the call and changes nothing.
EFI_STATUS EFIAPI DxeServicesTable::AddIoSpace(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                               UINT64 Length)
{
  DxeServicesTable *Self = Active();
  if (Self == nullptr || (GcdIoType != EfiGcdIoTypeReserved && GcdIoType != EfiGcdIoTypeIo)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!RangeFits(BaseAddress, Length, IO_SPACE_LIMIT)) {
    // RangeFits also fails for a zero length, so the two causes are told apart here.
    return Length == 0 ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  if (!Self->RangeIs(BaseAddress, Length, [](const Segment &S) { return S.Type == EfiGcdIoTypeNonExistent; })) {
    return EFI_ACCESS_DENIED;
  }
  Self->SetRange(BaseAddress, Length, GcdIoType, nullptr, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeServicesTable::AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                    UINTN Alignment, UINT64 Length,
                                                    EFI_PHYSICAL_ADDRESS *BaseAddress, EFI_HANDLE ImageHandle,
                                                    EFI_HANDLE DeviceHandle)
{
  DxeServicesTable *Self = Active();
  // An image handle is required because it is what marks a range as held; the device handle may be
  // null. An Alignment of 64 or more would make the shifts undefined.
  if (Self == nullptr || GcdAllocateType >= EfiGcdMaxAllocateType ||
      (GcdIoType != EfiGcdIoTypeReserved && GcdIoType != EfiGcdIoTypeIo) || Length == 0 || BaseAddress == nullptr ||
      ImageHandle == nullptr || Alignment >= 64) {
    return EFI_INVALID_PARAMETER;
  }
  // The input value matters for a fixed address and as the upper bound of the two searches with a
  // maximum; the plain searches ignore it. On failure the caller's value is left alone.
  UINT64 Base = *BaseAddress;
  if (GcdAllocateType == EfiGcdAllocateAddress) {
    if (!RangeFits(Base, Length, IO_SPACE_LIMIT) || (Base & ((1ULL << Alignment) - 1)) != 0) {
      return EFI_NOT_FOUND;
    }
    // A range anyone holds, or one that is not all of the requested type,
    // cannot be claimed.
    bool Free = Self->RangeIs(Base, Length, [](const Segment &S) { return S.ImageHandle == nullptr; });
    SegmentMap::const_iterator First = std::prev(Self->Segments.upper_bound(Base));
    bool SameType = true;
    // Done by hand because RangeIs takes a plain function pointer, and a lambda that captures
    // GcdIoType cannot become one.
    for (auto Entry = First; Entry != Self->Segments.end() && Entry->first < Base + Length; ++Entry) {
      SameType = SameType && Entry->second.Type == GcdIoType;
    }
    if (!Free || !SameType) {
      return EFI_NOT_FOUND;
    }
  } else {
    UINT64 Limit = IO_SPACE_LIMIT;
    if (GcdAllocateType == EfiGcdAllocateMaxAddressSearchBottomUp ||
        GcdAllocateType == EfiGcdAllocateMaxAddressSearchTopDown) {
      // The caller names the last address allowed, while Limit is exclusive: 0xFFF becomes 0x1000.
      // The largest value is left as it is, since adding 1 would wrap to 0.
      Limit = std::min<UINT64>(Limit, Base == MAX_UINT64 ? Base : Base + 1);
    }
    if (!Self->FindFree(GcdAllocateType, GcdIoType, Alignment, Length, Limit, &Base)) {
      return EFI_NOT_FOUND;
    }
  }
  Self->SetRange(Base, Length, GcdIoType, ImageHandle, DeviceHandle);
  *BaseAddress = Base;
  return EFI_SUCCESS;
}

// Releases a range of which every part is held, by whatever owner. It may be a part of an
// allocation or span several.
EFI_STATUS EFIAPI DxeServicesTable::FreeIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length)
{
  DxeServicesTable *Self = Active();
  if (Self == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!RangeFits(BaseAddress, Length, IO_SPACE_LIMIT) ||
      !Self->RangeIs(BaseAddress, Length, [](const Segment &S) { return S.ImageHandle != nullptr; })) {
    return EFI_NOT_FOUND;
  }
  // The type stays; only the ownership goes, range by range.
  Self->SplitAt(BaseAddress);
  // SetRange is not used here because it would give the whole range one type, and neighbouring
  // allocations may differ in type.
  Self->SplitAt(BaseAddress + Length);
  for (auto Entry = Self->Segments.find(BaseAddress);
       Entry != Self->Segments.end() && Entry->first < BaseAddress + Length; ++Entry) {
    Entry->second.ImageHandle = nullptr;
    Entry->second.DeviceHandle = nullptr;
  }
  Self->Merge();
  return EFI_SUCCESS;
}

// A range that is not fully present is not found, and one that is present but partly held is
// denied. Held space must be freed before it can be removed.
EFI_STATUS EFIAPI DxeServicesTable::RemoveIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length)
{
  DxeServicesTable *Self = Active();
  if (Self == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!RangeFits(BaseAddress, Length, IO_SPACE_LIMIT) ||
      !Self->RangeIs(BaseAddress, Length, [](const Segment &S) { return S.Type != EfiGcdIoTypeNonExistent; })) {
    return EFI_NOT_FOUND;
  }
  if (!Self->RangeIs(BaseAddress, Length, [](const Segment &S) { return S.ImageHandle == nullptr; })) {
    return EFI_ACCESS_DENIED;
  }
  Self->SetRange(BaseAddress, Length, EfiGcdIoTypeNonExistent, nullptr, nullptr);
  return EFI_SUCCESS;
}

// Describes the whole segment around the address, not the part from the address on: for a segment
// [0x100, 0x200), asking for 0x180 gives base 0x100 and length 0x100.
EFI_STATUS EFIAPI DxeServicesTable::GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                         EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor)
{
  DxeServicesTable *Self = Active();
  if (Self == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (BaseAddress >= IO_SPACE_LIMIT) {
    return EFI_NOT_FOUND;
  }
  auto Entry = std::prev(Self->Segments.upper_bound(BaseAddress));
  *Descriptor = {Entry->first, Entry->second.End - Entry->first, Entry->second.Type, Entry->second.ImageHandle,
                 Entry->second.DeviceHandle};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeServicesTable::GetIoSpaceMap(UINTN *NumberOfDescriptors,
                                                  EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap)
{
  DxeServicesTable *Self = Active();
  if (Self == nullptr || NumberOfDescriptors == nullptr || IoSpaceMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Self->BootServices == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy fixes the number of entries, so the pool size, the loop and the reported count agree.
  // It holds at least one entry, as the segments cover the whole space.
  std::vector<IoRange> Map = Self->IoMap();
  VOID *Pool = nullptr;
  if (EFI_ERROR(Self->BootServices->AllocatePool(EfiBootServicesData, Map.size() * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR),
                                                 &Pool))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Descriptors = static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR *>(Pool);
  for (size_t Index = 0; Index < Map.size(); Index++) {
    Descriptors[Index] = {Map[Index].Base, Map[Index].Length, Map[Index].Type, Map[Index].ImageHandle,
                          Map[Index].DeviceHandle};
  }
  *NumberOfDescriptors = Map.size();
  *IoSpaceMap = Descriptors;
  // Both outputs are written only on this path. The buffer came from AllocatePool and now belongs
  // to the caller, who has to free it.
  return EFI_SUCCESS;
}

}  // namespace Dxe
