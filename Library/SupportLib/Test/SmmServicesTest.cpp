// The SMM build of the support library: where it finds its tables, how it
// reports progress, and that in SMM it never calls boot services nor keeps
// the UEFI runtime services.
#include "FakeUefi.h"
#include "ProbeImage.h"
#include "SupportLibProbe/SupportLibProbe.h"

#include <FirmwareVolume.h>
#include <SmmRuntimeServices.h>
#include <StatusCodeRecorder.h>
#include <SupportLib.h>

#include <gtest/gtest.h>

#include <cstring>

#include <vector>

namespace {

using SupportLibTest::FakeUefi;

// Runs InitSmmSupportLib against fake UEFI and SMM tables and checks where the library's globals
// point afterwards. The fixture has a recorder and a variable service for each side, so a call
// that strays to the UEFI side shows up in a recorder or a counter. A test sets the fields of Smm
// and publishes the SMM runtime services before it calls Init, because the library picks up its
// tables during that call. The globals outlive a test and are therefore reset around it.
constexpr EFI_GUID SETUP_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID SOME_TABLE = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// SMM base and the SMM system table, with the protocol database reduced to
// the one protocol the library looks for.
class FakeSmm {
public:
  FakeSmm()
  {
    // The protocol functions are plain C callbacks and find their state through this static
    // pointer, so one FakeSmm can be alive at a time.
    Current = this;
    Base.InSmm = InSmm;
    Base.GetSmstLocation = GetSmstLocation;
    Smst.Hdr.Signature = SMM_SMST_SIGNATURE;
    Smst.SmmInstallConfigurationTable = InstallConfigurationTable;
    Smst.SmmLocateProtocol = LocateProtocol;
  }
  ~FakeSmm() { Current = nullptr; }

  EFI_SMM_BASE2_PROTOCOL Base{};
  EFI_SMM_SYSTEM_TABLE2 Smst{};
  bool Inside = true;
  EFI_STATUS SmstStatus = EFI_SUCCESS;
  VOID *StatusCode = nullptr;
  size_t Lookups = 0;

private:
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram)
  {
    *InSmram = Current->Inside;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Table)
  {
    if (EFI_ERROR(Current->SmstStatus)) {
      return Current->SmstStatus;
    }
    *Table = &Current->Smst;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *Guid,
                                                     VOID *Table, UINTN)
  {
    Current->Tables.push_back({*Guid, Table});
    // push_back may move the array, so the pointer and the count are set again after every
    // install; an old pointer would dangle.
    Current->Smst.SmmConfigurationTable = Current->Tables.data();
    Current->Smst.NumberOfTableEntries = Current->Tables.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface)
  {
    // Counted before the match, so a failed lookup counts too; StatusCodeProtocolMissingInSmm
    // relies on that to catch a retry.
    Current->Lookups++;
    if (*Protocol == gEfiSmmStatusCodeProtocolGuid && Current->StatusCode != nullptr) {
      *Interface = Current->StatusCode;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static inline FakeSmm *Current;
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
};

constexpr UINT32 SMM_VARIABLE_VALUE = 0x03051234;

// A variable service of its own, so a test can tell which table was called.
size_t SmmVariableReads;
// Ignores the name and the GUID: any read yields the same four bytes. A size of 2 comes back as 4
// with EFI_BUFFER_TOO_SMALL and Data untouched, and such a call is counted as well.
EFI_STATUS EFIAPI SmmGetVariable(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *DataSize, VOID *Data)
{
  SmmVariableReads++;
  constexpr UINT32 Value = SMM_VARIABLE_VALUE;
  if (*DataSize < sizeof(Value)) {
    *DataSize = sizeof(Value);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, &Value, sizeof(Value));
  *DataSize = sizeof(Value);
  return EFI_SUCCESS;
}

class SupportLibSmm : public ::testing::Test {
protected:
  SupportLibSmm()
  {
    SupportLibTest::ResetSupportLib();
    SmmVariableReads = 0;
    // The base protocol goes into the UEFI database because the library looks for it there;
    // without it initialisation ends in EFI_NOT_FOUND, as NoSmmBaseProtocol shows.
    Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x10), gEfiSmmBase2ProtocolGuid, &Smm.Base);
    Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x11), gEfiStatusCodeRuntimeProtocolGuid,
                         DxeRecorder.Protocol());
    // Eight bytes here against four from SmmGetVariable, so a returned size tells which service
    // answered.
    Uefi.SetVariable(u"Setup", SETUP_GUID, std::vector<uint8_t>(8, 1));
    Smm.StatusCode = SmmRecorder.SmmProtocol();
  }
  // This body runs before the members are destroyed, so the library's globals are cleared while
  // the fakes they point to still exist.
  ~SupportLibSmm() override { SupportLibTest::ResetSupportLib(); }

  // Must run before Init, or the library finds no runtime table and LibRuntimeServices stays null.
  // The ASSERT leaves just this function; a calling test carries on after a failure.
  void PublishSmmRuntimeServices()
  {
    // A copy, so replacing GetVariable here leaves the UEFI table as it was, and later changes to
    // the UEFI table do not alter this one.
    SmmFirmwareServices = *Uefi.RuntimeServices();
    SmmFirmwareServices.GetVariable = SmmGetVariable;
    Runtime = std::make_unique<Smm::SmmRuntimeServices>(SmmFirmwareServices);
    ASSERT_EQ(Runtime->Publish(&Smm.Smst), EFI_SUCCESS);
  }
  EFI_STATUS Init() { return InitSmmSupportLib(reinterpret_cast<EFI_HANDLE>(0x20), Uefi.SystemTable()); }

  FakeUefi Uefi;
  FakeSmm Smm;
  Dxe::StatusCodeRecorder SmmRecorder;
  // The newest recorder takes the runtime protocol's reports.
  Dxe::StatusCodeRecorder DxeRecorder;
  EFI_RUNTIME_SERVICES SmmFirmwareServices{};
  std::unique_ptr<Smm::SmmRuntimeServices> Runtime;
};

TEST_F(SupportLibSmm, InSmmUsesTheSmmTablesAndLooksUpOnce)
{
  PublishSmmRuntimeServices();
  int UefiOnly = 0;
  Uefi.AddConfigurationTable(SOME_TABLE, &UefiOnly);
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(LibInSmm, 1);
  EXPECT_EQ(LibSmst, &Smm.Smst);
  EXPECT_EQ(LibSmmBase2, &Smm.Base);
  EXPECT_EQ(LibRuntimeServices, Runtime->Table());
  EXPECT_EQ(LibSmmStatusCode, SmmRecorder.SmmProtocol());
  EXPECT_EQ(LibStatusCodeLocked, 1);
  // SMM code trusts only the SMM configuration table.
  EXPECT_EQ(FindConfigurationTable(&SOME_TABLE), nullptr);
  EXPECT_EQ(FindConfigurationTable(&gSmmRuntimeServicesTableGuid), Runtime->Table());

  EXPECT_EQ(ReportProgressCode(0x03051001), EFI_SUCCESS);
  ASSERT_EQ(SmmRecorder.Reports().size(), 1u);
  EXPECT_TRUE(SmmRecorder.Reports()[0].FromSmm);
  EXPECT_EQ(SmmRecorder.Reports()[0].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(SmmRecorder.Reports()[0].Value, 0x03051001u);
  EXPECT_TRUE(DxeRecorder.Reports().empty());

  // The legacy USB driver's start repeats the initialisation: nothing anew.
  uint64_t BootCalls = Uefi.BootServiceCalls();
  size_t Lookups = Smm.Lookups;
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(Uefi.BootServiceCalls(), BootCalls);
  EXPECT_EQ(Smm.Lookups, Lookups);
  EXPECT_EQ(LibRuntimeServices, Runtime->Table());
}

TEST_F(SupportLibSmm, PatchedUefiRuntimeTableDoesNotReachSmm)
{
  PublishSmmRuntimeServices();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  // The operating system rewrites the UEFI table after boot.
  Uefi.RuntimeServices()->GetVariable = nullptr;
  UINT8 Buffer[8];
  UINTN Size = sizeof(Buffer);
  EFI_GUID Guid = SETUP_GUID;
  CHAR16 Name[] = u"Setup";
  EXPECT_EQ(LibRuntimeServices->GetVariable(Name, &Guid, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(SmmVariableReads, 1u);
}

TEST_F(SupportLibSmm, WithoutTheSmmRuntimeTableItFailsClosed)
{
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(LibInSmm, 1);
  // Never the UEFI table, which the operating system can patch.
  EXPECT_EQ(LibRuntimeServices, nullptr);

  // From here on nothing may reach the boot services or the UEFI variables.
  Dxe::FirmwareVolume Volume(Uefi.BootServices());
  // The section exists, so the EFI_NOT_FOUND below comes from the library's refusal to search in
  // SMM and not from an absent section.
  Volume.AddSection(SOME_TABLE, EFI_SECTION_RAW, {1, 2});
  Uefi.InstallProtocol(reinterpret_cast<EFI_HANDLE>(0x30), gEfiFirmwareVolume2ProtocolGuid, Volume.Protocol());
  uint64_t BootCalls = Uefi.BootServiceCalls();

  VOID *Data = nullptr;
  UINTN Size = 0;
  CHAR16 Name[] = u"Setup";
  EFI_GUID Guid = SETUP_GUID;
  EXPECT_EQ(GetVariableRealloc(Name, &Guid, &Size, &Data), EFI_UNSUPPORTED);
  EXPECT_EQ(Data, nullptr);
  EXPECT_EQ(AllocateBsPool(16), nullptr);
  EXPECT_EQ(AllocateZeroBsPool(16), nullptr);
  PointerVector Vector{};
  EXPECT_EQ(VectorReserve(&Vector), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(DevPathAppendNode(nullptr, nullptr), nullptr);
  EXPECT_EQ(ReadFvSection(&SOME_TABLE, nullptr, &Data, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(GetDxeServicesTable(nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(ReportProgressCode(0x03051001), EFI_SUCCESS);

  EXPECT_EQ(Uefi.BootServiceCalls(), BootCalls);
  EXPECT_EQ(Uefi.GetVariableCalls(), 0u);
  EXPECT_EQ(Volume.ReadSectionCalls(), 0u);
  EXPECT_TRUE(DxeRecorder.Reports().empty());
}

TEST_F(SupportLibSmm, GrowingAVariableInSmmLeavesTheBufferToTheCaller)
{
  PublishSmmRuntimeServices();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  uint64_t BootCalls = Uefi.BootServiceCalls();
  // Two bytes are too few for the four-byte value. Outside SMM GetVariableRealloc would free the
  // buffer and allocate a larger one; here it returns first. Small is on the stack, so a free
  // would show in BadFrees.
  UINT8 Small[2];
  VOID *Data = Small;
  UINTN Size = sizeof(Small);
  CHAR16 Name[] = u"Setup";
  EFI_GUID Guid = SETUP_GUID;
  EXPECT_EQ(GetVariableRealloc(Name, &Guid, &Size, &Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Data, Small);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Uefi.BootServiceCalls(), BootCalls);
  EXPECT_EQ(Uefi.BadFrees(), 0u);
}

TEST_F(SupportLibSmm, StatusCodeProtocolMissingInSmm)
{
  Smm.StatusCode = nullptr;
  ASSERT_EQ(Init(), EFI_SUCCESS);
  // Read after Init: the later report and the explicit locate must fail without asking the SMM
  // table again.
  size_t Lookups = Smm.Lookups;
  EXPECT_EQ(ReportProgressCode(0x03051001), EFI_NOT_FOUND);
  EXPECT_EQ(LocateStatusCodeProtocol(), EFI_UNSUPPORTED);
  EXPECT_EQ(Smm.Lookups, Lookups);
}

TEST_F(SupportLibSmm, OutsideSmmTheLibraryKeepsItsDxeState)
{
  // The base protocol is still installed; its answer alone decides that the library stays on the
  // UEFI services.
  Smm.Inside = false;
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(LibInSmm, 0);
  EXPECT_EQ(LibSmst, nullptr);
  EXPECT_EQ(LibRuntimeServices, Uefi.RuntimeServices());
  EXPECT_EQ(ReportProgressCode(0x02010000), EFI_SUCCESS);
  EXPECT_EQ(DxeRecorder.Reports().size(), 1u);
  VOID *Buffer = AllocateBsPool(4);
  EXPECT_NE(Buffer, nullptr);
  Uefi.BootServices()->FreePool(Buffer);
}

TEST_F(SupportLibSmm, SmstLocationFailureLeavesTheDxeState)
{
  // InSmm still answers yes, yet LibInSmm must stay 0: setting it without a system table would
  // leave SMM code with a null LibSmst.
  Smm.SmstStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Init(), EFI_DEVICE_ERROR);
  EXPECT_EQ(LibInSmm, 0);
  EXPECT_EQ(LibSmst, nullptr);
}

// Does not use the fixture, whose constructor installs the base protocol, so it has to do both
// resets itself. The last one runs while Uefi is still alive.
TEST(SupportLibSmmAlone, NoSmmBaseProtocol)
{
  SupportLibTest::ResetSupportLib();
  FakeUefi Uefi;
  EXPECT_EQ(InitSmmSupportLib(nullptr, Uefi.SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(LibSmmBase2, nullptr);
  EXPECT_EQ(LibInSmm, 0);
  SupportLibTest::ResetSupportLib();
}

TEST_F(SupportLibSmm, SmmProbeImageRunsInSmm)
{
  SupportLibTest::ProbeImage Probe(SUPPORT_LIB_PROBE_SMM);
  ASSERT_NE(Probe.Entry(), nullptr) << dlerror();
  // No SMM runtime services: the image says so through the SMM status code.
  EXPECT_EQ(Probe.Entry()(reinterpret_cast<EFI_HANDLE>(0x40), Uefi.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(SmmRecorder.Reports().size(), 1u);
  EXPECT_EQ(SmmRecorder.Reports()[0].Value, PROBE_CODE_NO_RUNTIME);
  EXPECT_EQ(Uefi.GetVariableCalls(), 0u);
  EXPECT_EQ(LibSmst, nullptr);  // the image's globals are its own
}

TEST_F(SupportLibSmm, SmmProbeImageReadsThroughTheSmmRuntimeServices)
{
  PublishSmmRuntimeServices();
  SupportLibTest::ProbeImage Probe(SUPPORT_LIB_PROBE_SMM);
  ASSERT_NE(Probe.Entry(), nullptr) << dlerror();
  // The probe reads four bytes into its own variable through SmmGetVariable and reports them as
  // the progress code, so 0x03051234 must come out at the recorder.
  EXPECT_EQ(Probe.Entry()(reinterpret_cast<EFI_HANDLE>(0x40), Uefi.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(SmmRecorder.Reports().size(), 1u);
  EXPECT_EQ(SmmRecorder.Reports()[0].Value, SMM_VARIABLE_VALUE);
  EXPECT_EQ(SmmVariableReads, 1u);
  EXPECT_EQ(Uefi.GetVariableCalls(), 0u);
}

}  // namespace
