// HOB list searches for DXE drivers.
//
// A HOB list comes from earlier boot phases and is not trusted to be well
// formed: every step checks the header lies inside the list before it is
// read and that the length moves the walk forward, so a corrupt length can
// neither loop forever nor read outside the list.
#include <Library/HobLib.h>
#include <Library/BaseMemoryLib.h>

namespace {

const EFI_HOB_HANDOFF_INFO_TABLE *mHobList = nullptr;
UINTN mHobListEnd = 0;  // one past the end HOB

UINTN Address(const VOID *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

// Where a walk from HobStart must stop.
UINTN WalkLimit(const VOID *HobStart)
{
  UINTN Start = Address(HobStart);
  if (mHobList != nullptr && Start >= Address(mHobList) && Start < mHobListEnd) {
    return mHobListEnd;
  }
  return Start > MAX_UINTN - HOB_LIB_MAX_LIST_SIZE ? MAX_UINTN : Start + HOB_LIB_MAX_LIST_SIZE;
}

// The HOB at Current if it is well formed and inside Limit, else NULL.
const EFI_HOB_GENERIC_HEADER *HobAt(UINTN Current, UINTN Limit)
{
  if ((Current & 7) != 0 || Current > Limit || Limit - Current < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return nullptr;
  }
  const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Current);
  if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
    return Header;
  }
  if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (Header->HobLength & 7) != 0 ||
      Header->HobLength > Limit - Current) {
    return nullptr;
  }
  return Header;
}

// Calls Match on each HOB from HobStart until it accepts one.
template <typename MatchFn>
VOID *Walk(const VOID *HobStart, MatchFn Match)
{
  if (HobStart == nullptr) {
    return nullptr;
  }
  UINTN Limit = WalkLimit(HobStart);
  for (UINTN Current = Address(HobStart);;) {
    const EFI_HOB_GENERIC_HEADER *Header = HobAt(Current, Limit);
    if (Header == nullptr || Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Match(Header)) {
      return const_cast<EFI_HOB_GENERIC_HEADER *>(Header);
    }
    Current += Header->HobLength;
  }
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  mHobList = nullptr;
  mHobListEnd = 0;
  if (SystemTable == nullptr || (SystemTable->ConfigurationTable == nullptr && SystemTable->NumberOfTableEntries)) {
    return EFI_INVALID_PARAMETER;
  }
  const VOID *List = nullptr;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      List = SystemTable->ConfigurationTable[Index].VendorTable;
      break;
    }
  }
  if (List == nullptr || (Address(List) & 7) != 0) {
    return EFI_NOT_FOUND;
  }
  // The list starts with the hand-off HOB, which says where the list ends.
  const auto *Handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  if (Handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Handoff->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return EFI_NOT_FOUND;
  }
  UINTN End = Handoff->EfiEndOfHobList;
  mHobList = Handoff;
  if (End > Address(List) && End <= MAX_UINTN - sizeof(EFI_HOB_GENERIC_HEADER)) {
    mHobListEnd = End + sizeof(EFI_HOB_GENERIC_HEADER);
  } else {
    // No usable end: bound the walks by size alone.
    mHobListEnd = Address(List) + HOB_LIB_MAX_LIST_SIZE;
  }
  return EFI_SUCCESS;
}

VOID *EFIAPI GetHobList(void) { return const_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(mHobList); }

VOID *EFIAPI GetNextHob(UINT16 Type, const VOID *HobStart)
{
  return Walk(HobStart, [Type](const EFI_HOB_GENERIC_HEADER *Header) { return Header->HobType == Type; });
}

VOID *EFIAPI GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *EFIAPI GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart)
{
  if (Guid == nullptr) {
    return nullptr;
  }
  return Walk(HobStart, [Guid](const EFI_HOB_GENERIC_HEADER *Header) {
    // The name is read only from a HOB long enough to hold one.
    return Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
           CompareGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header)->Name, Guid);
  });
}

VOID *EFIAPI GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }

EFI_BOOT_MODE EFIAPI GetBootModeHob(void)
{
  return mHobList != nullptr ? mHobList->BootMode : BOOT_WITH_FULL_CONFIGURATION;
}

}  // extern "C"
