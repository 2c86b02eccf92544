// A driver image loaded into the test process keeps its own library
// globals: starting it with another system table changes its gBS, not the
// test's, and a failing constructor stops the image before its entry.
#include <Library/UefiBootServicesTableLib.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "FakeFirmware.h"
#include "HwBackend.h"

namespace {

using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

TEST(ImageIsolation, ImageGlobalsAreTheImagesOwn)
{
  // Pulls the host's hardware hooks (and assertion handler) into the test
  // executable, which exports them to the image.
  Machine::SetPlatformBackend(nullptr);
  FakeFirmware Firmware;
  void *Image = dlopen(LIBRARY_PROBE_IMAGE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Image, nullptr) << dlerror();
  auto Entry = reinterpret_cast<EntryPoint>(dlsym(Image, "_ModuleEntryPoint"));
  ASSERT_NE(Entry, nullptr);

  // A second system table with its own copy of the boot services.
  EFI_BOOT_SERVICES OtherServices = Firmware.BootServices;
  EFI_SYSTEM_TABLE Other = Firmware.SystemTable;
  Other.BootServices = &OtherServices;
  auto OtherHandle = reinterpret_cast<EFI_HANDLE>(0x2000);
  EXPECT_EQ(Entry(OtherHandle, &Other), EFI_SUCCESS);
  EXPECT_EQ(gBS, &Firmware.BootServices) << "the image set its own gBS, not the test's";
  EXPECT_EQ(gImageHandle, Firmware.ImageHandle);
  EXPECT_TRUE(Firmware.Pool.empty());

  // Without boot services the first constructor refuses the start.
  EFI_SYSTEM_TABLE Broken = Firmware.SystemTable;
  Broken.BootServices = nullptr;
  EXPECT_EQ(Entry(OtherHandle, &Broken), EFI_INVALID_PARAMETER);
  dlclose(Image);
}

}  // namespace
