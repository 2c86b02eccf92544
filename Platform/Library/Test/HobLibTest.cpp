// HobLib over hand-made HOB lists: searches by type and GUID, the boot
// mode, and lists that are cut short or corrupt.
#include <Library/HobLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeFirmware.h"

namespace {

const EFI_GUID GuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID GuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Builds a HOB list in 8-byte aligned storage.
class HobListBuilder {
 public:
  explicit HobListBuilder(EFI_BOOT_MODE BootMode = BOOT_ON_S3_RESUME)
  {
    EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
    Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
    Handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Handoff.BootMode = BootMode;
    Add(&Handoff, sizeof(Handoff));
  }

  size_t Add(const void *Hob, size_t Size)
  {
    size_t Offset = Bytes.size();
    Bytes.resize(Offset + Size);
    memcpy(Bytes.data() + Offset, Hob, Size);
    return Offset;
  }

  size_t AddResource(UINT64 Start, UINT64 Length)
  {
    EFI_HOB_RESOURCE_DESCRIPTOR Hob{};
    Hob.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Hob), 0};
    Hob.PhysicalStart = Start;
    Hob.ResourceLength = Length;
    return Add(&Hob, sizeof(Hob));
  }

  size_t AddGuid(const EFI_GUID &Name, UINT64 Payload)
  {
    struct {
      EFI_HOB_GUID_TYPE Header;
      UINT64 Payload;
    } Hob{};
    Hob.Header.Header = {EFI_HOB_TYPE_GUID_EXTENSION, sizeof(Hob), 0};
    Hob.Header.Name = Name;
    Hob.Payload = Payload;
    return Add(&Hob, sizeof(Hob));
  }

  size_t AddRaw(UINT16 Type, UINT16 Length, size_t Storage)
  {
    std::vector<uint8_t> Hob(Storage, 0);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    memcpy(Hob.data(), &Header, sizeof(Header));
    return Add(Hob.data(), Hob.size());
  }

  // Closes the list and returns its start; the hand-off HOB records where
  // the end HOB is unless EndOffset says otherwise.
  void *Finish(size_t ExtraAfterEnd = 0)
  {
    size_t End = AddRaw(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 8);
    Bytes.resize(Bytes.size() + ExtraAfterEnd, 0);
    Storage.assign((Bytes.size() + 7) / 8, 0);
    memcpy(Storage.data(), Bytes.data(), Bytes.size());
    auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Storage.data());
    Handoff->EfiEndOfHobList = reinterpret_cast<UINTN>(At(End));
    return Storage.data();
  }

  uint8_t *At(size_t Offset) { return reinterpret_cast<uint8_t *>(Storage.data()) + Offset; }

  std::vector<uint8_t> Bytes;
  std::vector<UINT64> Storage;
};

UINT64 PayloadOf(void *GuidHob)
{
  UINT64 Value;
  memcpy(&Value, static_cast<uint8_t *>(GuidHob) + sizeof(EFI_HOB_GUID_TYPE), sizeof(Value));
  return Value;
}

TEST(HobLib, FindsHobsByTypeAndGuid)
{
  FakeFirmware Firmware;
  HobListBuilder List;
  size_t Resource1 = List.AddResource(0, 0xA0000);
  size_t A1 = List.AddGuid(GuidA, 1);
  List.AddGuid(GuidB, 2);
  size_t Resource2 = List.AddResource(0x100000, 0x7FF00000);
  size_t A2 = List.AddGuid(GuidA, 3);
  void *Start = List.Finish();
  Firmware.AddConfigurationTable(GuidB, nullptr);
  Firmware.AddConfigurationTable(gEfiHobListGuid, Start);

  ASSERT_EQ(HobLibConstructor(Firmware.ImageHandle, &Firmware.SystemTable), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), Start);
  EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));

  void *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  EXPECT_EQ(Hob, List.At(Resource1));
  Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob));
  EXPECT_EQ(Hob, List.At(Resource2));
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob)), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), Start) << "the search includes its start";
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_CPU), nullptr);

  std::vector<UINT64> Payloads;
  for (void *G = GetFirstGuidHob(&GuidA); G != nullptr; G = GetNextGuidHob(&GuidA, GET_NEXT_HOB(G))) {
    Payloads.push_back(PayloadOf(G));
    EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(G), 8);
  }
  EXPECT_EQ(Payloads, (std::vector<UINT64>{1, 3}));
  EXPECT_EQ(GetFirstGuidHob(&GuidA), List.At(A1));
  EXPECT_EQ(GetNextGuidHob(&GuidA, List.At(A1 + 32)), List.At(A2));
  EXPECT_EQ(PayloadOf(GetFirstGuidHob(&GuidB)), 2u);
  EXPECT_EQ(GetNextGuidHob(nullptr, Start), nullptr);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_HANDOFF, nullptr), nullptr);
}

TEST(HobLib, ConstructorNeedsAHandOffList)
{
  FakeFirmware Firmware;
  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle, &Firmware.SystemTable), EFI_NOT_FOUND);
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);
  EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));

  // A list that does not start with the hand-off HOB.
  HobListBuilder List;
  void *Start = List.Finish();
  reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Start)->HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Firmware.AddConfigurationTable(gEfiHobListGuid, Start);
  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle, &Firmware.SystemTable), EFI_NOT_FOUND);
}

TEST(HobLib, CorruptListsEndTheWalk)
{
  // Each list puts a bad HOB before a GUID HOB; the search must stop at the
  // bad one (returning NULL) instead of looping, reading past the list, or
  // reading a GUID out of a HOB too short to hold one.
  struct Case {
    const char *Name;
    UINT16 Type, Length;
    size_t Storage;
  } Cases[] = {
      {"zero length", EFI_HOB_TYPE_MEMORY_POOL, 0, 8},
      {"shorter than a header", EFI_HOB_TYPE_MEMORY_POOL, 4, 8},
      {"not a multiple of 8", EFI_HOB_TYPE_MEMORY_POOL, 12, 16},
      {"past the end of the list", EFI_HOB_TYPE_MEMORY_POOL, 0xFFF8, 8},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FakeFirmware Firmware;
    HobListBuilder List;
    List.AddRaw(C.Type, C.Length, C.Storage);
    List.AddGuid(GuidA, 7);
    void *Start = List.Finish();
    Firmware.AddConfigurationTable(gEfiHobListGuid, Start);
    ASSERT_EQ(HobLibConstructor(Firmware.ImageHandle, &Firmware.SystemTable), EFI_SUCCESS);
    EXPECT_EQ(GetFirstGuidHob(&GuidA), nullptr);
    EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), Start);
  }

  // A GUID HOB too short for its name is passed over, not matched.
  FakeFirmware Firmware;
  HobListBuilder List;
  size_t Short = List.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 16, 16);
  List.AddGuid(GuidA, 9);
  void *Start = List.Finish();
  memcpy(List.At(Short + 8), &GuidA, 8);  // half a matching name
  Firmware.AddConfigurationTable(gEfiHobListGuid, Start);
  ASSERT_EQ(HobLibConstructor(Firmware.ImageHandle, &Firmware.SystemTable), EFI_SUCCESS);
  ASSERT_NE(GetFirstGuidHob(&GuidA), nullptr);
  EXPECT_EQ(PayloadOf(GetFirstGuidHob(&GuidA)), 9u);
}

TEST(HobLib, EndRecordedByTheHandOffBoundsTheWalk)
{
  // The end HOB is overwritten by a HOB that claims to continue; the
  // hand-off HOB's end address still stops the walk there.
  FakeFirmware Firmware;
  HobListBuilder List;
  List.AddGuid(GuidB, 1);
  void *Start = List.Finish(32);
  size_t EndOffset = List.Bytes.size() - 32 - 8;
  EFI_HOB_GENERIC_HEADER Fake = {EFI_HOB_TYPE_GUID_EXTENSION, 32, 0};
  memcpy(List.At(EndOffset), &Fake, sizeof(Fake));
  memcpy(List.At(EndOffset + 8), &GuidA, sizeof(GuidA));
  Firmware.AddConfigurationTable(gEfiHobListGuid, Start);
  ASSERT_EQ(HobLibConstructor(Firmware.ImageHandle, &Firmware.SystemTable), EFI_SUCCESS);
  EXPECT_NE(GetFirstGuidHob(&GuidB), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&GuidA), nullptr);
}

}  // namespace
