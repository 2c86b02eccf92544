// The core with the components the boot runner attaches: memory services
// over simulated RAM and the image services dispatching a real driver image.
#include "Core.h"
#include "ImageServices.h"
#include "MemoryServices.h"
#include "PhysicalMemory.h"
#include "ProbeProtocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace Dxe::Test {
namespace {

constexpr uint64_t RamBase = 0x40000000;  // below the sanitizer's reserved range
constexpr uint64_t RamSize = 16ull << 20;

TEST(BootChainTest, DriverRunsAgainstTheCoreWithMemoryFromRam)
{
  Machine::PhysicalMemory Ram;
  std::string Error;
  ASSERT_TRUE(Ram.Map(RamBase, RamSize, &Error)) << Error;
  Machine::VirtualClock Clock;
  MemoryServices Memory(Ram);
  Memory.AddFreeRange(RamBase, RamSize);
  Core TheCore(Clock, Memory);
  ImageServices Images(TheCore.SystemTable());
  TheCore.Attach(Images);
  EFI_BOOT_SERVICES *Bs = TheCore.SystemTable()->BootServices;

  EFI_HANDLE ImageHandle = nullptr;
  ASSERT_EQ(Images.DispatchDriver(PROBE_IMAGE_PATH, &Error, &ImageHandle), EFI_SUCCESS) << Error;
  VOID *Probe = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gProbeProtocolGuid, nullptr, &Probe), EFI_SUCCESS);
  EXPECT_EQ(static_cast<PROBE_PROTOCOL *>(Probe)->RecordedImageHandle(), ImageHandle);
  VOID *Loaded = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded), EFI_SUCCESS);

  // The database's pool buffers are simulated RAM, freed through the table.
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_TRUE(Ram.Contains(reinterpret_cast<uint64_t>(Handles), Count * sizeof(EFI_HANDLE)));
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);

  // ExitBootServices wants the key of the current memory map.
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  ASSERT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Map(Size + 4 * DescriptorSize);
  Size = Map.size();
  ASSERT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize,
                             &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->ExitBootServices(ImageHandle, Key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->ExitBootServices(ImageHandle, Key), EFI_SUCCESS);
  EXPECT_EQ(TheCore.SystemTable()->BootServices, nullptr);
}

}  // namespace
}  // namespace Dxe::Test
