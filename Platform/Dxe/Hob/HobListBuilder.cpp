/*
 * Appends hand-off blocks one after another into a fixed buffer and keeps the list terminated
 * after each step. Both constructors end in Begin, which writes the PHIT as the first block; each
 * Add method then gets a zeroed, headed block from Append and fills in its own fields. Append
 * moves End_ forward and has WriteEnd put a new end marker there and record its address in the
 * PHIT. Blocks never move, so pointers returned earlier stay valid as long as the buffer does.
 */
#include "HobListBuilder.h"

#include <cstring>
#include <stdexcept>

namespace Dxe {

namespace {

constexpr uint64_t HobAlignment = 8;

// Rounds up to the next multiple of 8: 29 becomes 32, while 32 stays 32.
uint64_t AlignHob(uint64_t Length)
{
  return (Length + HobAlignment - 1) & ~(HobAlignment - 1);
}

// Whole pages are allocated, but the builder's limit stays at Size. The physical address is used
// directly as a pointer.
void *TakeListPages(MemoryServices &Memory, uint64_t Size)
{
  EFI_PHYSICAL_ADDRESS Base = 0;
  if (EFI_ERROR(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), &Base))) {
    throw std::length_error("no memory for the HOB list");
  }
  return reinterpret_cast<void *>(Base);
}

}  // namespace

HobListBuilder::HobListBuilder(void *Buffer, uint64_t Size, EFI_BOOT_MODE BootMode)
    : Start_(static_cast<uint8_t *>(Buffer)), Limit_(static_cast<uint8_t *>(Buffer) + Size)
{
  // Checked before anything is written. Since block lengths are multiples of 8, an aligned start
  // keeps every later block aligned too.
  if ((reinterpret_cast<uintptr_t>(Buffer) % HobAlignment) != 0) {
    throw std::invalid_argument("HOB list not 8-byte aligned");
  }
  Begin(BootMode);
}

HobListBuilder::HobListBuilder(MemoryServices &Memory, uint64_t Size, EFI_BOOT_MODE BootMode)
    : HobListBuilder(TakeListPages(Memory, Size), Size, BootMode)
{
}

void HobListBuilder::Begin(EFI_BOOT_MODE BootMode)
{
  // The smallest list is the PHIT and an end marker, 56 + 8 = 64 bytes.
  if (static_cast<uint64_t>(Limit_ - Start_) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::length_error("HOB list buffer too small for the hand-off table");
  }
  End_ = Start_;
  // End_ still equals Start_, so WriteEnd skips the PHIT, which does not exist until the Append
  // below.
  WriteEnd();
  auto *Phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Append(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = BootMode;
}

void HobListBuilder::WriteEnd()
{
  EFI_HOB_GENERIC_HEADER End{};
  End.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End.HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  std::memcpy(End_, &End, sizeof(End));
  // The PHIT records where the list ends once it exists.
  if (End_ != Start_) {
    Phit()->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(End_);
  }
}

void *HobListBuilder::Append(UINT16 Type, uint64_t Length)
{
  // Rounding comes before the limit check: 0xFFF9 would round to 0x10000, which a 16-bit length
  // would store as 0.
  Length = AlignHob(Length);
  if (Length > MaxHobLength) {
    throw std::length_error("HOB longer than a HOB length can say");
  }
  // Room for the next end marker is required as well. Both checks precede the first write, so a
  // refused block leaves the list as it was.
  if (static_cast<uint64_t>(Limit_ - End_) < Length + sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::length_error("HOB list full");
  }
  uint8_t *Hob = End_;
  // Clears the padding and the fields that callers leave alone, such as an absent owner or name
  // GUID.
  std::memset(Hob, 0, Length);
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
  Header->HobType = Type;
  Header->HobLength = static_cast<UINT16>(Length);
  // Must move before WriteEnd, which writes at End_.
  End_ = Hob + Length;
  WriteEnd();
  return Hob;
}

void HobListBuilder::SetBootMode(EFI_BOOT_MODE BootMode)
{
  Phit()->BootMode = BootMode;
}

void HobListBuilder::SetPhitMemory(EFI_PHYSICAL_ADDRESS MemoryBottom, EFI_PHYSICAL_ADDRESS MemoryTop,
                                   EFI_PHYSICAL_ADDRESS FreeMemoryBottom, EFI_PHYSICAL_ADDRESS FreeMemoryTop)
{
  // The end-of-list address is left out, because WriteEnd maintains it.
  EFI_HOB_HANDOFF_INFO_TABLE *Table = Phit();
  Table->EfiMemoryBottom = MemoryBottom;
  Table->EfiMemoryTop = MemoryTop;
  Table->EfiFreeMemoryBottom = FreeMemoryBottom;
  Table->EfiFreeMemoryTop = FreeMemoryTop;
}

EFI_HOB_RESOURCE_DESCRIPTOR *HobListBuilder::AddResourceDescriptor(EFI_RESOURCE_TYPE Type,
                                                                   EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                                                                   EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                                                   const EFI_GUID *Owner)
{
  auto *Hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      Append(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (Owner != nullptr) {
    Hob->Owner = *Owner;
  }
  Hob->ResourceType = Type;
  Hob->ResourceAttribute = Attributes;
  Hob->PhysicalStart = Start;
  Hob->ResourceLength = Length;
  return Hob;
}

EFI_HOB_MEMORY_ALLOCATION *HobListBuilder::AddMemoryAllocation(EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                                               EFI_MEMORY_TYPE Type, const EFI_GUID *Name)
{
  auto *Hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(
      Append(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (Name != nullptr) {
    Hob->AllocDescriptor.Name = *Name;
  }
  Hob->AllocDescriptor.MemoryBaseAddress = Base;
  Hob->AllocDescriptor.MemoryLength = Length;
  Hob->AllocDescriptor.MemoryType = Type;
  return Hob;
}

void *HobListBuilder::AddGuidHob(const EFI_GUID &Guid, const void *Data, uint64_t Size)
{
  // Tested by subtraction before the header size is added, so a huge Size cannot wrap around and
  // pass. The largest payload is 0xFFF8 - 24 = 0xFFE0 bytes.
  if (Size > MaxHobLength - sizeof(EFI_HOB_GUID_TYPE)) {
    throw std::length_error("GUID HOB data longer than a HOB length can say");
  }
  auto *Hob = static_cast<EFI_HOB_GUID_TYPE *>(Append(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + Size));
  Hob->Name = Guid;
  void *Payload = reinterpret_cast<uint8_t *>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
  if (Data != nullptr && Size != 0) {
    std::memcpy(Payload, Data, Size);
  }
  // Readers see the padded size: 5 bytes of data make a block of 24 + 5 = 29, rounded to 32, so 8
  // bytes appear as data.
  return Payload;
}

EFI_HOB_FIRMWARE_VOLUME *HobListBuilder::AddFirmwareVolume(EFI_PHYSICAL_ADDRESS Base, UINT64 Length)
{
  auto *Hob = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(Append(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  Hob->BaseAddress = Base;
  Hob->Length = Length;
  return Hob;
}

EFI_HOB_CPU *HobListBuilder::AddCpu(UINT8 SizeOfMemorySpace, UINT8 SizeOfIoSpace)
{
  auto *Hob = static_cast<EFI_HOB_CPU *>(Append(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)));
  Hob->SizeOfMemorySpace = SizeOfMemorySpace;
  Hob->SizeOfIoSpace = SizeOfIoSpace;
  return Hob;
}

}  // namespace Dxe
