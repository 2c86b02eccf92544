// The SMM build's probe image on the host SMM core: SMM Base2 found through
// the DXE core's boot services, the SMM system table, the SMM status-code
// protocol in the SMM protocol database and the SMM runtime-services table
// in the SMM configuration table.
#include "FakeUefi.h"
#include "ProbeImage.h"
#include "SmmFixture.h"
#include "SupportLibProbe/SupportLibProbe.h"

#include <Core.h>
#include <SmmRuntimeServices.h>
#include <StatusCodeRecorder.h>
#include <SupportLib.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

namespace {

// Stands in for the UEFI table's GetVariable and turns any call into a test failure. ADD_FAILURE
// does not stop the test, so an error status is returned as well.
EFI_STATUS EFIAPI PatchedGetVariable(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *)
{
  ADD_FAILURE() << "SMM code called through the UEFI runtime table";
  return EFI_DEVICE_ERROR;
}

// Joins a DXE core and an SMM machine as the probe expects them: SMM Base2 in the DXE protocol
// database, the status-code protocol in the SMM one.
class SupportLibOnSmmCore : public ::testing::Test {
protected:
  void SetUp() override
  {
    SupportLibTest::ResetSupportLib();
    DxeCore.Attach(Variables);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(DxeCore.BootServices()->InstallProtocolInterface(&Handle, &gEfiSmmBase2ProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, Machine.Core.Base2()),
              EFI_SUCCESS);
    // A null handle asks for a new one. The value left by the first call belongs to the DXE
    // database and means nothing in the SMM one.
    Handle = nullptr;
    ASSERT_EQ(Machine.Smst()->SmmInstallProtocolInterface(&Handle, &gEfiSmmStatusCodeProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, Recorder.SmmProtocol()),
              EFI_SUCCESS);
  }
  void TearDown() override { SupportLibTest::ResetSupportLib(); }

  // Loads the probe, runs its entry point inside SMM and unloads it on return, so each run starts
  // with fresh image globals.
  EFI_STATUS RunProbeInSmm()
  {
    SupportLibTest::ProbeImage Probe(SUPPORT_LIB_PROBE_SMM);
    EXPECT_NE(Probe.Entry(), nullptr) << dlerror();
    // Starts as an error, so an image that did not load cannot pass for a successful run.
    EFI_STATUS Status = EFI_LOAD_ERROR;
    if (Probe.Entry() != nullptr) {
      Machine.Core.RunInSmm([&] { Status = Probe.Entry()(DxeCore.ImageHandle(), DxeCore.SystemTable()); });
    }
    return Status;
  }

  // Declared before DxeCore, whose initialiser uses Machine.Clock; members are built in the order
  // of declaration.
  SmmTest::SmmMachine Machine;
  Dxe::Core DxeCore{Machine.Clock};
  Dxe::VariableStore Variables;
  Dxe::StatusCodeRecorder Recorder;
};

TEST_F(SupportLibOnSmmCore, ReadsThroughTheSmmRuntimeServicesOnly)
{
  EFI_GUID Guid = PROBE_VARIABLE_GUID;
  UINT32 Code = 0x03050007;
  ASSERT_EQ(DxeCore.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"H[0]R[1](PCI0)BSH"), &Guid,
                                                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                                   sizeof(Code), &Code),
            EFI_SUCCESS);
  // Built while the UEFI table still holds the working GetVariable. The test then replaces that
  // pointer, and the read in SMM must not go through the replacement.
  Smm::SmmRuntimeServices SmmRuntime(*DxeCore.RuntimeServices());
  ASSERT_EQ(SmmRuntime.Publish(Machine.Smst()), EFI_SUCCESS);
  // What the operating system may do to the UEFI table later on.
  DxeCore.RuntimeServices()->GetVariable = PatchedGetVariable;

  EXPECT_EQ(RunProbeInSmm(), EFI_SUCCESS);
  ASSERT_EQ(Recorder.Reports().size(), 1u);
  EXPECT_TRUE(Recorder.Reports()[0].FromSmm);
  EXPECT_EQ(Recorder.Reports()[0].Value, Code);
}

TEST_F(SupportLibOnSmmCore, NoSmmRuntimeServicesNoRuntimeServices)
{
  // Nothing is published in the SMM configuration table here. The probe must report that it has no
  // runtime services, and falling back to the UEFI table would run into this function.
  DxeCore.RuntimeServices()->GetVariable = PatchedGetVariable;
  EXPECT_EQ(RunProbeInSmm(), EFI_SUCCESS);
  ASSERT_EQ(Recorder.Reports().size(), 1u);
  EXPECT_EQ(Recorder.Reports()[0].Value, PROBE_CODE_NO_RUNTIME);
}

}  // namespace
