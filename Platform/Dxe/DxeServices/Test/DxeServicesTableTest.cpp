#include "DxeServicesTable.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostFreePool(VOID *Buffer)
{
  std::free(Buffer);
  return EFI_SUCCESS;
}

class DxeServicesIoSpace : public ::testing::Test {
protected:
  DxeServicesIoSpace()
  {
    Bs.AllocatePool = HostAllocatePool;
    Bs.FreePool = HostFreePool;
  }
  EFI_BOOT_SERVICES Bs{};
  EFI_HANDLE Image = reinterpret_cast<EFI_HANDLE>(0x100);
  EFI_HANDLE Device = reinterpret_cast<EFI_HANDLE>(0x200);
};

TEST_F(DxeServicesIoSpace, AddressClaimsConflictAndFreeMerges)
{
  Dxe::DxeServicesTable Services(&Bs);
  DXE_SERVICES *Dxe = Services.Table();
  EXPECT_EQ(Dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);

  struct Claim {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Length;
    EFI_STATUS Status;
  } Claims[] = {
      {0x3C0, 0x20, EFI_SUCCESS},   {0x3C0, 0x20, EFI_NOT_FOUND}, {0x3B0, 0x20, EFI_NOT_FOUND},
      {0x3DF, 0x01, EFI_NOT_FOUND}, {0x3E0, 0x10, EFI_SUCCESS},   {0xFFF0, 0x20, EFI_NOT_FOUND},
      {0x100, 0, EFI_INVALID_PARAMETER},
  };
  for (const Claim &Entry : Claims) {
    SCOPED_TRACE(testing::Message() << std::hex << Entry.Base << "+" << Entry.Length);
    EFI_PHYSICAL_ADDRESS Base = Entry.Base;
    EXPECT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, Entry.Length, &Base, Image, Device),
              Entry.Status);
  }
  // A free must cover owned space only; then the map joins the pieces again.
  EXPECT_EQ(Dxe->FreeIoSpace(0x3B0, 0x20), EFI_NOT_FOUND);
  EXPECT_EQ(Dxe->FreeIoSpace(0x3C0, 0x30), EFI_SUCCESS);
  UINTN Count = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR *Map = nullptr;
  ASSERT_EQ(Dxe->GetIoSpaceMap(&Count, &Map), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Map[0].BaseAddress, 0u);
  EXPECT_EQ(Map[0].Length, Dxe::DxeServicesTable::IO_SPACE_LIMIT);
  EXPECT_EQ(Map[0].GcdIoType, EfiGcdIoTypeIo);
  Bs.FreePool(Map);
}

TEST_F(DxeServicesIoSpace, SearchesHonourAlignmentDirectionAndLimit)
{
  Dxe::DxeServicesTable Services(&Bs, false);
  DXE_SERVICES *Dxe = Services.Table();
  EFI_PHYSICAL_ADDRESS Base = 0;
  EXPECT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, 0, 4, &Base, Image, Device),
            EFI_NOT_FOUND);
  ASSERT_EQ(Dxe->AddIoSpace(EfiGcdIoTypeIo, 0x1003, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(Dxe->AddIoSpace(EfiGcdIoTypeIo, 0x1000, 0x10), EFI_ACCESS_DENIED);

  ASSERT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, 4, 0x10, &Base, Image, Device),
            EFI_SUCCESS);
  EXPECT_EQ(Base, 0x1010u);
  ASSERT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAnySearchTopDown, EfiGcdIoTypeIo, 8, 0x100, &Base, Image, Device),
            EFI_SUCCESS);
  EXPECT_EQ(Base, 0x2F00u);
  Base = 0x1FFF;
  ASSERT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdIoTypeIo, 0, 0x10, &Base, Image,
                                 Device),
            EFI_SUCCESS);
  EXPECT_EQ(Base, 0x1FF0u);
  EFI_GCD_IO_SPACE_DESCRIPTOR Descriptor{};
  ASSERT_EQ(Dxe->GetIoSpaceDescriptor(0x1FF4, &Descriptor), EFI_SUCCESS);
  EXPECT_EQ(Descriptor.ImageHandle, Image);
  EXPECT_EQ(Dxe->RemoveIoSpace(0x1FF0, 0x10), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe->RemoveIoSpace(0x1020, 0x10), EFI_SUCCESS);
  EXPECT_EQ(Dxe->RemoveIoSpace(0x1020, 0x10), EFI_NOT_FOUND);
  // Another type is no match for a claim of I/O.
  ASSERT_EQ(Dxe->AddIoSpace(EfiGcdIoTypeReserved, 0x80, 0x10), EFI_SUCCESS);
  Base = 0x80;
  EXPECT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x10, &Base, Image, Device),
            EFI_NOT_FOUND);
  EXPECT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeReserved, 0, 0x10, &Base, Image, Device),
            EFI_SUCCESS);
}

}  // namespace
