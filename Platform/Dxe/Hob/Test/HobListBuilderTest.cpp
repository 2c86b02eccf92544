/*
 * Exercises the HOB list builder by building lists in host buffers and in simulated RAM and
 * reading them back the way a consumer would. Walk follows the length fields from the first HOB to
 * the end marker, checks alignment on the way and returns what it passed, so the tests can compare
 * counts, types and fields. The cases cover a full list with each kind of HOB, the state after
 * every single add, the size limits with their exceptions, and a list in allocated pages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "HobListBuilder.h"

namespace {

EFI_GUID OwnerGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
EFI_GUID DataGuid = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Walks the list with the PI macros and returns each HOB, end excluded.
std::vector<EFI_PEI_HOB_POINTERS> Walk(void *List)
{
  std::vector<EFI_PEI_HOB_POINTERS> Hobs;
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8 *>(List);
  // The end HOB is not collected, so a fresh list yields one entry, the PHIT.
  while (!END_OF_HOB_LIST(Hob)) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Hob.Raw) % 8, 0u);
    EXPECT_EQ(GET_HOB_LENGTH(Hob) % 8, 0u);
    EXPECT_GE(GET_HOB_LENGTH(Hob), sizeof(EFI_HOB_GENERIC_HEADER));
    Hobs.push_back(Hob);
    // A length of zero would make the walk stand still, and a lost end marker would let it run on;
    // the cap turns either into a test failure.
    if (Hobs.size() > 1000) {
      ADD_FAILURE() << "no end of list";
      break;
    }
    Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob));
  }
  // After a normal walk Hob stands on the end marker, which is a bare 8-byte header.
  EXPECT_EQ(GET_HOB_LENGTH(Hob), sizeof(EFI_HOB_GENERIC_HEADER));
  return Hobs;
}

TEST(HobListBuilderTest, BuildThenWalk)
{
  // Elements of uint64_t give the alignment the constructor demands. The 0xCC fill makes the zero
  // checks below meaningful: zeroes there must have been written by the builder.
  std::vector<uint64_t> Buffer(0x1000 / 8, 0xCCCCCCCCCCCCCCCCULL);
  Dxe::HobListBuilder Builder(Buffer.data(), 0x1000, BOOT_ON_S3_RESUME);
  Builder.SetPhitMemory(0x10000000, 0x20000000, 0x18000000, 0x1F000000);
  Builder.AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY,
                                EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                    EFI_RESOURCE_ATTRIBUTE_TESTED,
                                0x10000000, 0x10000000, &OwnerGuid);
  Builder.AddMemoryAllocation(0x1F000000, 0x100000, EfiBootServicesData, &OwnerGuid);
  const UINT8 Payload[5] = {1, 2, 3, 4, 5};
  void *Data = Builder.AddGuidHob(DataGuid, Payload, sizeof(Payload));
  // A null source with 12 bytes: 24 + 12 = 36 is rounded to 40, so the HOB offers 16 bytes of
  // data.
  void *Empty = Builder.AddGuidHob(OwnerGuid, nullptr, 12);
  Builder.AddCpu(46, 16);
  Builder.AddFirmwareVolume(0xFF000000, 0x1000000);

  std::vector<EFI_PEI_HOB_POINTERS> Hobs = Walk(Builder.List());
  // The PHIT, which the constructor adds, and the six HOBs added above, in the order of the calls.
  ASSERT_EQ(Hobs.size(), 7u);
  const UINT16 Types[] = {EFI_HOB_TYPE_HANDOFF,         EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_MEMORY_ALLOCATION,
                          EFI_HOB_TYPE_GUID_EXTENSION,  EFI_HOB_TYPE_GUID_EXTENSION,      EFI_HOB_TYPE_CPU,
                          EFI_HOB_TYPE_FV};
  for (size_t Index = 0; Index < Hobs.size(); Index++) {
    EXPECT_EQ(GET_HOB_TYPE(Hobs[Index]), Types[Index]) << Index;
  }

  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = Hobs[0].HandoffInformationTable;
  EXPECT_EQ(Phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(Phit->Version, static_cast<UINT32>(EFI_HOB_HANDOFF_TABLE_VERSION));
  EXPECT_EQ(Phit->BootMode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  EXPECT_EQ(Phit->EfiMemoryBottom, 0x10000000u);
  EXPECT_EQ(Phit->EfiFreeMemoryTop, 0x1F000000u);
  // The PHIT points at the end HOB, which ends the used bytes.
  const auto *End = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Phit->EfiEndOfHobList);
  EXPECT_EQ(End->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // Used() counts the end marker, so the byte after the marker must equal the list's start plus
  // Used().
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(End) + sizeof(*End),
            reinterpret_cast<const uint8_t *>(Builder.List()) + Builder.Used());

  const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = Hobs[1].ResourceDescriptor;
  EXPECT_TRUE(Resource->Owner == OwnerGuid);
  EXPECT_EQ(Resource->ResourceType, static_cast<EFI_RESOURCE_TYPE>(EFI_RESOURCE_SYSTEM_MEMORY));
  EXPECT_EQ(Resource->ResourceAttribute & EFI_RESOURCE_ATTRIBUTE_TESTED, EFI_RESOURCE_ATTRIBUTE_TESTED);
  EXPECT_EQ(Resource->ResourceLength, 0x10000000u);
  EXPECT_EQ(Hobs[2].MemoryAllocation->AllocDescriptor.MemoryBaseAddress, 0x1F000000u);
  EXPECT_EQ(Hobs[2].MemoryAllocation->AllocDescriptor.MemoryType, EfiBootServicesData);

  // GUID HOB data sits right after the GUID header; its length is padded.
  EXPECT_TRUE(Hobs[3].Guid->Name == DataGuid);
  EXPECT_EQ(GET_GUID_HOB_DATA(Hobs[3]), Data);
  // 24 bytes of GUID header and 5 of data are 29, padded to 32. The reader therefore sees 8 data
  // bytes, which is why the next check asks only for at least 5.
  EXPECT_EQ(GET_HOB_LENGTH(Hobs[3]), 32u);
  EXPECT_GE(GET_GUID_HOB_DATA_SIZE(Hobs[3]), sizeof(Payload));
  EXPECT_EQ(std::memcmp(Data, Payload, sizeof(Payload)), 0);
  EXPECT_EQ(GET_GUID_HOB_DATA(Hobs[4]), Empty);
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(Hobs[4]), 16u);
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ(static_cast<const UINT8 *>(Empty)[Index], 0) << "no data: zero-filled, padding too";
  }
  EXPECT_EQ(Hobs[5].Cpu->SizeOfMemorySpace, 46);
  EXPECT_EQ(Hobs[5].Cpu->SizeOfIoSpace, 16);
  EXPECT_EQ(Hobs[6].FirmwareVolume->BaseAddress, 0xFF000000u);

  // Changes the field in place, so the pointer taken from the walk above must show the new mode.
  Builder.SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(Phit->BootMode, static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
}

TEST(HobListBuilderTest, ListIsWalkableAfterEveryAdd)
{
  std::vector<uint64_t> Buffer(0x800 / 8);
  Dxe::HobListBuilder Builder(Buffer.data(), 0x800);
  EXPECT_EQ(Walk(Builder.List()).size(), 1u) << "a fresh list is the PHIT and the end";
  // Count includes the PHIT, so the first add brings it to 2. Each one-byte payload takes 25 bytes
  // padded to 32; the eight adds end at 56 + 8 * 32 + 8 = 320 bytes, well within the buffer of
  // 2048.
  for (size_t Count = 2; Count < 10; Count++) {
    UINT8 Byte = static_cast<UINT8>(Count);
    Builder.AddGuidHob(DataGuid, &Byte, 1);
    EXPECT_EQ(Walk(Builder.List()).size(), Count);
    // Used() runs to the end of the 8-byte end marker, so its start lies 8 bytes earlier.
    EXPECT_EQ(Builder.Phit()->EfiEndOfHobList,
              reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Builder.List()) + Builder.Used() - 8);
  }
}

TEST(HobListBuilderTest, LimitsAreRefusedAndLeaveTheListIntact)
{
  constexpr uint64_t Size = 0x100;
  std::vector<uint64_t> Buffer(Size / 8);
  Dxe::HobListBuilder Builder(Buffer.data(), Size);
  // 56 (PHIT) + 8 (end) used: a 192-byte HOB fills the rest exactly.
  Builder.AddGuidHob(DataGuid, nullptr, 192 - sizeof(EFI_HOB_GUID_TYPE));
  uint64_t Used = Builder.Used();
  EXPECT_EQ(Used, Size);
  // Not a byte is left, so even this small HOB is refused, and the next two checks show that
  // neither the used size nor the walk has changed.
  EXPECT_THROW(Builder.AddCpu(46, 16), std::length_error);
  EXPECT_EQ(Builder.Used(), Used);
  EXPECT_EQ(Walk(Builder.List()).size(), 2u);

  // Twice the default list size, so the largest possible HOB fits with room to spare.
  std::vector<uint64_t> Large(0x20000 / 8);
  Dxe::HobListBuilder Big(Large.data(), 0x20000);
  // The payload is 0xFFF8 - 24 = 0xFFE0 bytes, the most that AddGuidHob accepts.
  void *Max = Big.AddGuidHob(DataGuid, nullptr, Dxe::HobListBuilder::MaxHobLength - sizeof(EFI_HOB_GUID_TYPE));
  ASSERT_NE(Max, nullptr);
  EXPECT_EQ(Walk(Big.List())[1].Header->HobLength, Dxe::HobListBuilder::MaxHobLength);
  // One byte more is refused by AddGuidHob itself before Append is reached, so the list still
  // holds two HOBs.
  EXPECT_THROW(Big.AddGuidHob(DataGuid, nullptr, Dxe::HobListBuilder::MaxHobLength - sizeof(EFI_HOB_GUID_TYPE) + 1),
               std::length_error)
      << "a 16-bit HOB length cannot say it";
  EXPECT_EQ(Walk(Big.List()).size(), 2u);

  // An address 4 bytes past an aligned one is not a multiple of 8. The size is cut by 8 so that
  // the range still lies within the buffer.
  EXPECT_THROW(Dxe::HobListBuilder(reinterpret_cast<uint8_t *>(Buffer.data()) + 4, Size - 8), std::invalid_argument);
  // 32 bytes are fewer than the 64 that the PHIT and the end marker need.
  EXPECT_THROW(Dxe::HobListBuilder(Buffer.data(), 32), std::length_error);
}

TEST(HobListBuilderTest, BuiltInBootServicesPagesOfSimulatedRam)
{
  Machine::PhysicalMemory Ram;
  std::string Error;
  ASSERT_TRUE(Ram.Map(0x10000000, 0x400000, &Error)) << Error;
  Dxe::MemoryServices Memory(Ram);
  // The allocator needs free memory to hand out before the builder asks for its pages.
  Memory.AddFreeRange(0x10000000, 0x400000);
  Dxe::HobListBuilder Builder(Memory);
  EXPECT_TRUE(Ram.Contains(reinterpret_cast<uint64_t>(Builder.List()), Dxe::HobListBuilder::DefaultListSize));
  // 0x10000 bytes in pages of 4096 are 16 pages, all counted as boot-services data.
  EXPECT_EQ(Memory.Stats(EfiBootServicesData).Pages, Dxe::HobListBuilder::DefaultListSize / EFI_PAGE_SIZE);
  Builder.AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x10000000, 0x400000);
  EXPECT_EQ(Walk(Builder.List()).size(), 2u);

  // With allocations of this type failing, the builder must throw from its constructor, since it
  // has no buffer to start a list in.
  Memory.FailType(EfiBootServicesData);
  EXPECT_THROW(Dxe::HobListBuilder Failed(Memory), std::length_error);
}

}  // namespace
