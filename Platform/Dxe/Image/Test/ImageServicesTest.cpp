// Image services: driver images keep their own library globals, and
// LoadImage/StartImage judge PE32+ buffers the way firmware does.
#include "Core.h"
#include "ImageServices.h"
#include "MemoryServices.h"
#include "PhysicalMemory.h"
#include "ProbeProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Dxe::Test {
namespace {

constexpr uint64_t RamBase = 0x48000000;
constexpr uint64_t RamSize = 16ull << 20;

// Members are built in declaration order, each from earlier ones: Memory from Ram, TheCore from
// Clock and Memory, Images from the core's table. Destruction runs in reverse, so Images goes
// while the core still exists. Keep this order when adding members.
class ImageServicesTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string Error;
    ASSERT_TRUE(Ram.Map(RamBase, RamSize, &Error)) << Error;
    Memory.AddFreeRange(RamBase, RamSize);
    TheCore.Attach(Images);
    Bs = TheCore.SystemTable()->BootServices;
  }

  Machine::PhysicalMemory Ram;
  Machine::VirtualClock Clock;
  MemoryServices Memory{Ram};
  Core TheCore{Clock, Memory};
  ImageServices Images{TheCore.SystemTable()};
  EFI_BOOT_SERVICES *Bs = nullptr;
};

// A PE32+ image with just the headers LoadImage reads.
std::vector<uint8_t> MakePe(uint16_t Machine = 0x8664, uint16_t Subsystem = 11, uint16_t Magic = 0x20B,
                            uint32_t SizeOfImage = 0x2000)
{
  std::vector<uint8_t> Image(0x200, 0);
  // Copies in host byte order, which matches the reads in ParsePeImage only on a little-endian
  // host.
  auto put16 = [&](size_t At, uint16_t V) { memcpy(&Image[At], &V, 2); };
  auto put32 = [&](size_t At, uint32_t V) { memcpy(&Image[At], &V, 4); };
  Image[0] = 'M';
  Image[1] = 'Z';
  // The PE signature is at 0x80, the COFF header at 0x84 and the optional header at 0x98. With its
  // declared 0xF0 bytes it ends at 0x188, inside the 0x200-byte buffer.
  put32(0x3C, 0x80);
  memcpy(&Image[0x80], "PE\0\0", 4);
  put16(0x84, Machine);
  put16(0x84 + 16, 0xF0);  // size of the optional header
  size_t Opt = 0x84 + 20;
  put16(Opt, Magic);
  put32(Opt + 16, 0x1000);  // entry point
  put32(Opt + 56, SizeOfImage);
  put16(Opt + 68, Subsystem);
  return Image;
}

// Loads two builds of the probe driver and asks each, through its published function pointers,
// what its library recorded. A library copy shared by both would show a count of 2 and a single
// handle.
TEST_F(ImageServicesTest, EachImageKeepsItsOwnLibraryGlobals)
{
  EFI_HANDLE First = nullptr, Second = nullptr;
  std::string Error;
  ASSERT_EQ(Images.DispatchDriver(PROBE_IMAGE_1, &Error, &First), EFI_SUCCESS) << Error;
  ASSERT_EQ(Images.DispatchDriver(PROBE_IMAGE_2, &Error, &Second), EFI_SUCCESS) << Error;
  ASSERT_NE(First, Second);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gProbeProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Handles[Index], &gProbeProtocolGuid, &Interface), EFI_SUCCESS);
    auto *Probe = static_cast<PROBE_PROTOCOL *>(Interface);
    SCOPED_TRACE(Probe->Tag);
    // The constructor of each image's copy of the library ran once, with
    // that image's handle.
    EXPECT_EQ(Probe->EntryCount(), 1u);
    // The tag tells which image answered, so the test does not depend on the order of the handle
    // list.
    EXPECT_EQ(Probe->RecordedImageHandle(), Probe->Tag == 1 ? First : Second);
  }
  // LocateHandleBuffer allocates the list from pool and leaves freeing it to the caller.
  Bs->FreePool(Handles);
}

TEST_F(ImageServicesTest, DispatchRefusesWhatIsNotAnImage)
{
  std::string Error;
  // dlopen fails on the missing path, and DispatchDriver copies the dlerror text into Error.
  EXPECT_EQ(Images.DispatchDriver("/nonexistent/Driver.so", &Error), EFI_LOAD_ERROR);
  EXPECT_FALSE(Error.empty());
}

TEST_F(ImageServicesTest, LoadImageChecksTheHeaders)
{
  struct Case {
    const char *Name;
    std::vector<uint8_t> Image;
    EFI_STATUS Expected;
  };
  std::vector<uint8_t> NoMz = MakePe();
  NoMz[0] = 'X';
  std::vector<uint8_t> PeBeyondEnd = MakePe();
  // 0x10000 lies beyond the 0x200-byte buffer, so the PeOffset > Size test rejects it.
  uint32_t Far = 0x10000;
  memcpy(&PeBeyondEnd[0x3C], &Far, 4);
  std::vector<uint8_t> Truncated = MakePe();
  // Only 0x10 bytes remain after the PE offset 0x80, short of the 0x60 that ParsePeImage requires.
  Truncated.resize(0x90);
  const Case Cases[] = {
      {"boot-service driver", MakePe(), EFI_SUCCESS},
      {"runtime driver", MakePe(0x8664, 12), EFI_SUCCESS},
      {"no MZ", NoMz, EFI_LOAD_ERROR},
      {"PE header past the end", PeBeyondEnd, EFI_LOAD_ERROR},
      {"truncated optional header", Truncated, EFI_LOAD_ERROR},
      {"other machine", MakePe(0x014C), EFI_UNSUPPORTED},
      {"PE32 not PE32+", MakePe(0x8664, 11, 0x10B), EFI_UNSUPPORTED},
      {"not a UEFI subsystem", MakePe(0x8664, 2), EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Copy = C.Image;
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs->LoadImage(FALSE, TheCore.ImageHandle(), nullptr, Copy.data(), Copy.size(), &Handle), C.Expected);
    // LoadImage writes the handle only once it has been created, so a rejected header leaves it
    // null.
    EXPECT_EQ(Handle != nullptr, C.Expected == EFI_SUCCESS);
  }
}

TEST_F(ImageServicesTest, StartImageRunsTheStandInAndHonoursExit)
{
  std::vector<uint8_t> Image = MakePe();
  EFI_HANDLE Seen = nullptr;
  Images.RegisterStandIn(Image, [&](EFI_HANDLE Handle, EFI_SYSTEM_TABLE *St) -> EFI_STATUS {
    Seen = Handle;
    // Exit leaves the image at once with its status.
    St->BootServices->Exit(Handle, EFI_ABORTED, 0, nullptr);
    // Reached only if Exit returned; StartImage would then report EFI_SUCCESS and the EFI_ABORTED
    // check below would fail.
    return EFI_SUCCESS;
  });
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, TheCore.ImageHandle(), nullptr, Image.data(), Image.size(), &Handle), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(Handle, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(Seen, Handle);
  // An image runs once.
  EXPECT_EQ(Bs->StartImage(Handle, nullptr, nullptr), EFI_SECURITY_VIOLATION);

  // An image nobody stands in for cannot run in the host.
  std::vector<uint8_t> Other = MakePe(0x8664, 11, 0x20B, 0x3000);
  EFI_HANDLE OtherHandle = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, TheCore.ImageHandle(), nullptr, Other.data(), Other.size(), &OtherHandle),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(OtherHandle, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->StartImage(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ImageServicesTest, SecurityPolicyDecidesWhatMayLoadAndStart)
{
  std::vector<uint8_t> Image = MakePe();
  bool Ran = false;
  // Registered so that a start the policy should have prevented would show up in Ran.
  Images.RegisterStandIn(Image, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    Ran = true;
    return EFI_SUCCESS;
  });
  EFI_HANDLE Handle = nullptr;

  Images.SetSecurityPolicy([](const std::vector<uint8_t> &, const EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_ACCESS_DENIED;
  });
  EXPECT_EQ(Bs->LoadImage(FALSE, TheCore.ImageHandle(), nullptr, Image.data(), Image.size(), &Handle),
            EFI_ACCESS_DENIED);
  // A denial returns before any handle is created.
  EXPECT_EQ(Handle, nullptr);

  Images.SetSecurityPolicy([](const std::vector<uint8_t> &, const EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_SECURITY_VIOLATION;
  });
  EXPECT_EQ(Bs->LoadImage(FALSE, TheCore.ImageHandle(), nullptr, Image.data(), Image.size(), &Handle),
            EFI_SECURITY_VIOLATION);
  // Unlike a denial, a violation delivers a handle along with the error status.
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Bs->StartImage(Handle, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(Ran);
  // Such an image is unloaded by its loader.
  EXPECT_EQ(Bs->UnloadImage(Handle), EFI_SUCCESS);
  // The first unload erased the record, so Find no longer knows the handle.
  EXPECT_EQ(Bs->UnloadImage(Handle), EFI_INVALID_PARAMETER);
}

TEST_F(ImageServicesTest, LoadImageNeedsAKnownParent)
{
  std::vector<uint8_t> Image = MakePe();
  EFI_HANDLE Handle = nullptr;
  int NotAHandle = 0;
  // The address of a local variable carries no loaded-image protocol, so the parent lookup fails.
  EXPECT_EQ(Bs->LoadImage(FALSE, &NotAHandle, nullptr, Image.data(), Image.size(), &Handle), EFI_INVALID_PARAMETER);
  // Here the parent is valid, and the null output pointer alone causes the refusal.
  EXPECT_EQ(Bs->LoadImage(FALSE, TheCore.ImageHandle(), nullptr, Image.data(), Image.size(), nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Dxe::Test
