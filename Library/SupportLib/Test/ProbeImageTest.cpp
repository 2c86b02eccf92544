// Loads the probe driver image that links the support library and runs its
// entry point: the image's own copy of the library must work through the
// tables it is given, independent of the copy this test links.
#include "FakeUefi.h"
#include "ProbeImage.h"
#include "SupportLibProbe/SupportLibProbe.h"

#include <StatusCodeRecorder.h>
#include <SupportLib.h>

#include <gtest/gtest.h>

namespace {

using SupportLibTest::FakeUefi;

TEST(SupportLibProbeImage, DxeImageReadsTheVariableNamedByItsPrintRoutine)
{
  SupportLibTest::ResetSupportLib();
  FakeUefi Uefi;
  Dxe::StatusCodeRecorder Recorder;
  Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x10), gEfiStatusCodeRuntimeProtocolGuid, Recorder.Protocol());
  Uefi.SetVariable(u"H[0]R[1](PCI0)BSH", PROBE_VARIABLE_GUID, {0x04, 0x00, 0x01, 0x02});

  SupportLibTest::ProbeImage Probe(SUPPORT_LIB_PROBE_DXE);
  ASSERT_NE(Probe.Entry(), nullptr) << dlerror();
  EXPECT_EQ(Probe.Entry()(reinterpret_cast<EFI_HANDLE>(0x20), Uefi.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(Recorder.Reports().size(), 1u);
  EXPECT_EQ(Recorder.Reports()[0].Value, 0x02010004u);
  EXPECT_EQ(Uefi.LiveBlocks(), 0u);
  // The image kept its globals to itself.
  EXPECT_EQ(LibSystemTable, nullptr);
}

}  // namespace
