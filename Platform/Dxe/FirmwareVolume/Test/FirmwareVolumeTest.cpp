#include "FirmwareVolume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return EFI_SUCCESS;
}

constexpr EFI_GUID FILE = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr EFI_GUID OTHER = {0x11020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

TEST(HostFirmwareVolume, SectionsByTypeAndInstance)
{
  EFI_BOOT_SERVICES Bs{};
  Bs.AllocatePool = HostAllocatePool;
  Dxe::FirmwareVolume Volume(&Bs);
  Volume.AddSection(FILE, EFI_SECTION_RAW, {1});
  Volume.AddSection(FILE, EFI_SECTION_PE32, {2, 2});
  Volume.AddSection(FILE, EFI_SECTION_RAW, {3, 3, 3});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Volume.Protocol();

  struct Case {
    EFI_GUID File;
    EFI_SECTION_TYPE Type;
    UINTN Instance;
    EFI_STATUS Status;
    std::vector<uint8_t> Data;
  } Cases[] = {
      {FILE, EFI_SECTION_RAW, 0, EFI_SUCCESS, {1}},        {FILE, EFI_SECTION_RAW, 1, EFI_SUCCESS, {3, 3, 3}},
      {FILE, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}},       {FILE, EFI_SECTION_PE32, 0, EFI_SUCCESS, {2, 2}},
      {FILE, EFI_SECTION_ALL, 1, EFI_SUCCESS, {2, 2}},     {FILE, EFI_SECTION_TE, 0, EFI_NOT_FOUND, {}},
      {OTHER, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(testing::Message() << int(Entry.Type) << "/" << Entry.Instance);
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    UINT32 Authentication = 7;
    EXPECT_EQ(Fv->ReadSection(Fv, &Entry.File, Entry.Type, Entry.Instance, &Buffer, &Size, &Authentication),
              Entry.Status);
    if (Entry.Status == EFI_SUCCESS) {
      auto *Bytes = static_cast<uint8_t *>(Buffer);
      EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + Size), Entry.Data);
      EXPECT_EQ(Authentication, 0u);
      std::free(Buffer);
    }
  }

  // Into a caller's buffer: truncated with a warning, the full size reported.
  uint8_t Small[2] = {};
  VOID *Buffer = Small;
  UINTN Size = sizeof(Small);
  UINT32 Authentication;
  EXPECT_EQ(Fv->ReadSection(Fv, &FILE, EFI_SECTION_RAW, 1, &Buffer, &Size, &Authentication),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Small[1], 3);
}

TEST(HostFirmwareVolume, FileImageAndFileWalk)
{
  EFI_BOOT_SERVICES Bs{};
  Bs.AllocatePool = HostAllocatePool;
  Dxe::FirmwareVolume Volume(&Bs);
  Volume.AddSection(FILE, EFI_SECTION_RAW, {1});
  Volume.AddSection(FILE, EFI_SECTION_PE32, {2, 2});
  Volume.AddSection(OTHER, EFI_SECTION_RAW, {});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Volume.Protocol();

  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32 Authentication;
  ASSERT_EQ(Fv->ReadFile(Fv, &FILE, &Buffer, &Size, &Type, &Attributes, &Authentication), EFI_SUCCESS);
  auto *Bytes = static_cast<uint8_t *>(Buffer);
  // Each section behind its 24-bit size and type, on 4-byte boundaries.
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + Size),
            (std::vector<uint8_t>{5, 0, 0, EFI_SECTION_RAW, 1, 0, 0, 0, 6, 0, 0, EFI_SECTION_PE32, 2, 2}));
  std::free(Buffer);

  std::vector<uint8_t> Key(Fv->KeySize, 0);
  size_t Files = 0;
  for (;;) {
    EFI_FV_FILETYPE Wanted = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name;
    if (Fv->GetNextFile(Fv, Key.data(), &Wanted, &Name, &Attributes, &Size) != EFI_SUCCESS) {
      break;
    }
    EXPECT_TRUE(Name == FILE || Name == OTHER);
    Files++;
  }
  EXPECT_EQ(Files, 2u);
}

}  // namespace
