// The support library and its probe image on the host DXE core: the real
// protocol database, configuration tables, pool over simulated RAM and the
// variable store, with the firmware-volume, status-code and DXE services
// stand-ins installed the way the boot runner installs them.
#include "FakeUefi.h"
#include "ProbeImage.h"
#include "SupportLibProbe/SupportLibProbe.h"

#include <Core.h>
#include <DxeServicesTable.h>
#include <FirmwareVolume.h>
#include <MemoryServices.h>
#include <StatusCodeRecorder.h>
#include <SupportLib.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

namespace {

// The fixture builds a small simulated machine, attaches memory and variable storage to the core,
// and publishes the protocols and the table that the library looks up. One test then loads the
// probe image and runs its entry point, while the other calls the library directly. Both read
// results back from the recorder and compare the number of pool blocks with a baseline taken after
// setup, so a leaked block fails the test.
constexpr uint64_t RAM_BASE = 0x10000000;
constexpr uint64_t RAM_SIZE = 0x00400000;
constexpr EFI_GUID ROM_FILE = {0x6E5A3C2B, 0x7F19, 0x4D0E, {0x83, 0x5C, 0x2A, 0x44, 0x10, 0x9B, 0xE7, 0x01}};
// Differs from ROM_FILE in the last byte alone, so a lookup that mixed up the file and section
// names would not match.
constexpr EFI_GUID ROM_SIGNATURE = {0x6E5A3C2B, 0x7F19, 0x4D0E, {0x83, 0x5C, 0x2A, 0x44, 0x10, 0x9B, 0xE7, 0x02}};

class SupportLibOnDxeCore : public ::testing::Test {
protected:
  void SetUp() override
  {
    SupportLibTest::ResetSupportLib();
    std::string Error;
    ASSERT_TRUE(Ram.Map(RAM_BASE, RAM_SIZE, &Error)) << Error;
    // The range must be mapped and declared free before the core is attached, since the objects
    // installed below are built on its boot services.
    Memory.AddFreeRange(RAM_BASE, RAM_SIZE);
    TheCore.Attach(Memory);
    TheCore.Attach(Variables);
    Bs = TheCore.BootServices();

    // These are built late because their constructors need the boot services pointer, which is why
    // they are held as optional members.
    Volume.emplace(Bs);
    Services.emplace(Bs);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           Volume->Protocol()),
              EFI_SUCCESS);
    // A null handle asks for a new one; without the reset the second protocol would be installed
    // on the first one's handle.
    Handle = nullptr;
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE,
                                           Recorder.Protocol()),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->InstallConfigurationTable(&gEfiDxeServicesTableGuid, Services->Table()), EFI_SUCCESS);
    // Taken last, so blocks allocated during setup are not counted as leaks.
    Baseline = Memory.TotalStats().PoolBlocks;
  }
  void TearDown() override { SupportLibTest::ResetSupportLib(); }

  // Members are constructed in the order declared: Ram must come before Memory and Clock before
  // TheCore, which take them as arguments.
  Machine::PhysicalMemory Ram;
  Machine::VirtualClock Clock;
  Dxe::Core TheCore{Clock};
  Dxe::MemoryServices Memory{Ram};
  Dxe::VariableStore Variables;
  Dxe::StatusCodeRecorder Recorder;
  std::optional<Dxe::FirmwareVolume> Volume;
  std::optional<Dxe::DxeServicesTable> Services;
  EFI_BOOT_SERVICES *Bs = nullptr;
  uint64_t Baseline = 0;
};

TEST_F(SupportLibOnDxeCore, ProbeImageRunsOnTheCore)
{
  EFI_GUID Guid = PROBE_VARIABLE_GUID;
  UINT32 Code = 0x02011001;
  // The probe has to find this variable and report its content, so the value recorded below shows
  // that both the read and the report worked. The cast is needed because the service takes a
  // non-const name.
  ASSERT_EQ(TheCore.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"H[0]R[1](PCI0)BSH"), &Guid,
                                                   EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Code), &Code),
            EFI_SUCCESS);
  SupportLibTest::ProbeImage Probe(SUPPORT_LIB_PROBE_DXE);
  ASSERT_NE(Probe.Entry(), nullptr) << dlerror();
  EXPECT_EQ(Probe.Entry()(TheCore.ImageHandle(), TheCore.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(Recorder.Reports().size(), 1u);
  EXPECT_EQ(Recorder.Reports()[0].Value, Code);
  EXPECT_EQ(Memory.TotalStats().PoolBlocks, Baseline);
}

TEST_F(SupportLibOnDxeCore, ServicesThroughTheCoresTables)
{
  InitSupportLib(TheCore.ImageHandle(), TheCore.SystemTable());

  DXE_SERVICES *Dxe = nullptr;
  ASSERT_EQ(GetDxeServicesTable(&Dxe), EFI_SUCCESS);
  // The address is an input for this allocation type: the request is for exactly 0x3C0 to 0x3DF,
  // and the same range is given back below.
  EFI_PHYSICAL_ADDRESS Base = 0x3C0;
  EXPECT_EQ(Dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x20, &Base, TheCore.ImageHandle(),
                                 nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Dxe->FreeIoSpace(0x3C0, 0x20), EFI_SUCCESS);

  Volume->AddFreeformSection(ROM_FILE, ROM_SIGNATURE, {0x55, 0xAA, 0x10});
  VOID *Rom = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(ReadFvSection(&ROM_FILE, &ROM_SIGNATURE, &Rom, &Size), EFI_SUCCESS);
  // The size covers the three data bytes and leaves out the GUID in front of them.
  ASSERT_EQ(Size, 3u);
  EXPECT_EQ(static_cast<UINT8 *>(Rom)[1], 0xAA);
  // The pool block begins at the naming GUID, in front of the data.
  EXPECT_EQ(Bs->FreePool(static_cast<UINT8 *>(Rom) - sizeof(EFI_GUID)), EFI_SUCCESS);

  EXPECT_EQ(ReportProgressCode(0x02010000), EFI_SUCCESS);
  EXPECT_EQ(Recorder.Reports().size(), 1u);
  // The count matches only because the section block was freed above from its true start.
  EXPECT_EQ(Memory.TotalStats().PoolBlocks, Baseline);
}

}  // namespace
