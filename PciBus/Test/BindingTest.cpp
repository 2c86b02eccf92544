// The driver binding on simulated root bridges: Supported, Start, Stop and
// Start again, with and without a RemainingDevicePath, and what Start does
// when its platform pieces are missing or fail.
#include "PciBusFixture.h"

#include <PciPlatformRecorder.h>
#include <Protocol/PciBusExtInfo.h>
#include <Protocol/PciEnumerationComplete.h>

#include <algorithm>

namespace PciBusTest {
namespace {

size_t Count(const std::vector<std::string> &Calls, const std::string &Call)
{
  return static_cast<size_t>(std::count(Calls.begin(), Calls.end(), Call));
}

std::vector<EFI_STATUS_CODE_VALUE> ProgressCodes(const Dxe::StatusCodeRecorder &Recorder)
{
  std::vector<EFI_STATUS_CODE_VALUE> Codes;
  for (const auto &Report : Recorder.Reports()) {
    Codes.push_back(Report.Value);
  }
  return Codes;
}

using BindingTest = PciBusFixture;

TEST_F(BindingTest, StartStopAndStartAgain)
{
  Boot();
  EFI_HANDLE Root0 = Host->RootHandle(0);
  EFI_HANDLE Root1 = Host->RootHandle(1);

  EXPECT_EQ(Binding->Supported(Binding, Root0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_SUCCESS);

  // One enumeration for the whole host bridge, in phase order.
  const std::vector<std::string> Expected = {
      "GetAllocAttributes 0", "NotifyPhase 0", "NotifyPhase 1", "StartBusEnumeration 0", "SetBusNumbers 0",
      "NotifyPhase 2",        "NotifyPhase 3", "SubmitResources 0",
      "GetAllocAttributes 1", "NotifyPhase 0", "NotifyPhase 1", "StartBusEnumeration 1", "SetBusNumbers 1",
      "NotifyPhase 2",        "NotifyPhase 3", "SubmitResources 1",
      "NotifyPhase 4",        "NotifyPhase 5", "Configuration 0", "Configuration 1", "NotifyPhase 7"};
  EXPECT_EQ(Host->Calls(), Expected);
  ASSERT_TRUE(Host->BusNumbers(0).has_value());
  EXPECT_EQ(*Host->BusNumbers(0), std::make_pair(uint64_t{0}, uint64_t{2}));  // buses 0 and 1 used
  EXPECT_EQ(*Host->BusNumbers(1), std::make_pair(uint64_t{0x40}, uint64_t{1}));

  // Progress: Start, then one report per bus scanned (00, 01, 40), one per
  // root bridge before aggregation, one after the host's allocation.
  EXPECT_EQ(ProgressCodes(Recorder),
            (std::vector<EFI_STATUS_CODE_VALUE>{0x02010000, 0x02011000, 0x02011000, 0x02011001, 0x02011000,
                                                0x02011001, 0x02010004}));

  // The bridge was numbered: secondary 1, subordinate 1.
  EXPECT_EQ(Platform->PciRead(0, 3, 0, 0x19, 1), 1u);
  EXPECT_EQ(Platform->PciRead(0, 3, 0, 0x1A, 1), 1u);

  // Root 0's four functions have PCI I/O; root 1's endpoint not yet.
  EXPECT_EQ(PciIoHandles().size(), 4u);
  PciBridgeRecord *R0 = Root(0);
  ASSERT_NE(R0, nullptr);
  EXPECT_EQ(R0->Device.Handle, Root0);
  PciDeviceRecord *Bridge = Child(R0, 1);
  ASSERT_NE(Bridge, nullptr);
  EXPECT_EQ(Bridge->Kind, static_cast<UINT32>(PCI_KIND_P2P_BRIDGE));
  PciDeviceRecord *Leaf1 = Child(AsBridge(Bridge), 1);
  ASSERT_NE(Leaf1, nullptr);
  EXPECT_EQ(FindDeviceRecordByHandle(Leaf1->Handle), Leaf1);
  EXPECT_EQ(Leaf1->DeviceId, 0x0011);
  EXPECT_EQ(CompareBytes(Leaf1->Signature, "$QELPCI$", 8), 0);
  // ACPI(PNP0A03,0)/Pci(0x3,0x0)/Pci(0x1,0x0)/End
  const uint8_t ExpectedPath[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0,
                                  0, 3, 1, 1, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(DevPathSize(Leaf1->DevicePath), sizeof(ExpectedPath));
  EXPECT_EQ(CompareBytes(Leaf1->DevicePath, ExpectedPath, sizeof(ExpectedPath)), 0);
  VOID *Ext = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&gPciBusExtInfoProtocolGuid, nullptr, &Ext), EFI_SUCCESS);

  // Every child is running: a second Start says so; the other root bridge
  // is accepted because the first Start opened it.
  EXPECT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Binding->Supported(Binding, Root1, nullptr), EFI_SUCCESS);
  Host->ClearCalls();
  ASSERT_EQ(Binding->Start(Binding, Root1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count(Host->Calls(), "StartBusEnumeration 1"), 0u) << "no second enumeration";
  EXPECT_EQ(PciIoHandles().size(), 5u);

  // Stop root 0: children first (as DisconnectController passes them), then
  // the controller itself.
  std::vector<EFI_HANDLE> Children;
  for (PciDeviceRecord *R : {Child(R0, 0), Bridge, Child(AsBridge(Bridge), 0), Leaf1}) {
    Children.push_back(R->Handle);
  }
  ASSERT_EQ(Binding->Stop(Binding, Root0, Children.size(), Children.data()), EFI_SUCCESS);
  EXPECT_EQ(Binding->Stop(Binding, Root0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 1u);
  EXPECT_EQ(Leaf1->Handle, nullptr);
  EXPECT_FALSE(Leaf1->Installed);
  EXPECT_EQ(Bs->LocateProtocol(&gPciBusExtInfoProtocolGuid, nullptr, &Ext), EFI_NOT_FOUND);

  // Start again: the same records get new handles, nothing is duplicated.
  EXPECT_EQ(Binding->Supported(Binding, Root0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 5u);
  EXPECT_EQ(LoadVector(&R0->Children).Count, 2u);
  EXPECT_NE(Leaf1->Handle, nullptr);
  EXPECT_EQ(FindDeviceRecordByHandle(Leaf1->Handle), Leaf1);
  EXPECT_EQ(Bs->LocateProtocol(&gPciBusExtInfoProtocolGuid, nullptr, &Ext), EFI_SUCCESS);
}

TEST_F(BindingTest, ConnectAndDisconnectThroughTheCore)
{
  Boot();
  EFI_HANDLE Root0 = Host->RootHandle(0);
  ASSERT_EQ(Bs->ConnectController(Root0, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 4u);
  EXPECT_EQ(Bs->DisconnectController(Root0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(PciIoHandles().empty());
  ASSERT_EQ(Bs->ConnectController(Root0, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 4u);
}

TEST_F(BindingTest, RemainingDevicePath)
{
  Boot();
  EFI_HANDLE Root0 = Host->RootHandle(0);

  uint8_t WrongSubtype[] = {HARDWARE_DEVICE_PATH, 2, 6, 0, 0, 2, 0x7F, 0xFF, 4, 0};
  uint8_t WrongLength[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 8, 0, 0, 2, 0, 0, 0x7F, 0xFF, 4, 0};
  for (uint8_t *Bad : {WrongSubtype, WrongLength}) {
    auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bad);
    EXPECT_EQ(Binding->Supported(Binding, Root0, Path), EFI_UNSUPPORTED);
    EXPECT_EQ(Binding->Start(Binding, Root0, Path), EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(PciIoHandles().empty());

  // An end node: accepted, and nothing is started.
  uint8_t EndOnly[] = {0x7F, 0xFF, 4, 0};
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(EndOnly);
  EXPECT_EQ(Binding->Supported(Binding, Root0, End), EFI_SUCCESS);
  EXPECT_EQ(Binding->Start(Binding, Root0, End), EFI_SUCCESS);
  EXPECT_TRUE(PciIoHandles().empty());

  // No function at 00:05.0.
  EXPECT_EQ(Binding->Start(Binding, Root0, PciNodes({{5, 0}})), EFI_NOT_FOUND);

  // The bridge, then only leaf 1 below it.
  ASSERT_EQ(Binding->Start(Binding, Root0, PciNodes({{3, 0}, {1, 0}})), EFI_SUCCESS);
  PciDeviceRecord *Nic = Child(Root(0), 0);
  PciDeviceRecord *Bridge = Child(Root(0), 1);
  EXPECT_FALSE(Nic->Installed);
  EXPECT_TRUE(Bridge->Installed);
  EXPECT_FALSE(Child(AsBridge(Bridge), 0)->Installed);
  EXPECT_TRUE(Child(AsBridge(Bridge), 1)->Installed);
  EXPECT_EQ(PciIoHandles().size(), 2u);

  // The rest later, without a path: the running ones are passed over.
  EXPECT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 4u);
}

TEST_F(BindingTest, StartNeedsS3SaveStateAndBoardData)
{
  InstallS3 = false;
  InstallBoardData = false;
  Boot();
  EFI_HANDLE Root0 = Host->RootHandle(0);
  EXPECT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_DEVICE_ERROR);
  ASSERT_EQ(S3.Install(Bs), EFI_SUCCESS);
  EXPECT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(Host->Calls().empty()) << "nothing enumerated before the platform pieces are there";
  ASSERT_EQ(BoardData.Install(Bs), EFI_SUCCESS);
  EXPECT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 4u);
}

// A failed enumeration is Start's failure, and the Start after it neither
// makes second records nor second handles.
struct FailureCase {
  const char *Name;
  void (*Inject)(Dxe::PciHostBridge &);
};
class FailedEnumeration : public PciBusFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedEnumeration, StartAgainMakesNoDuplicates)
{
  Boot();
  GetParam().Inject(*Host);
  EFI_HANDLE Root0 = Host->RootHandle(0);
  EXPECT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(PciIoHandles().empty());
  ASSERT_EQ(Binding->Start(Binding, Root0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 4u);
  EXPECT_EQ(LoadVector(&Root(0)->Children).Count, 2u);
  EXPECT_EQ(LoadVector(&AsBridge(Child(Root(0), 1))->Children).Count, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedEnumeration,
    ::testing::Values(FailureCase{"Configuration",
                                  [](Dxe::PciHostBridge &H) { H.FailConfiguration(0, EFI_DEVICE_ERROR); }},
                      FailureCase{"ConfigReadMidScan",
                                  [](Dxe::PciHostBridge &H) { H.FailPciAccess(EFI_DEVICE_ERROR, 40); }}),
    [](const ::testing::TestParamInfo<FailureCase> &Info) { return std::string(Info.param.Name); });

// With a PCI platform protocol every phase notification is bracketed by the
// platform's entry and exit calls.
TEST_F(BindingTest, PlatformBracketsEveryPhase)
{
  Dxe::PciPlatformRecorder PlatformProtocol;
  ASSERT_EQ(PlatformProtocol.Install(Bs), EFI_SUCCESS);
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  std::vector<std::string> Expected;
  for (const std::string &Call : Host->Calls()) {
    if (Call.rfind("NotifyPhase ", 0) == 0) {
      std::string Phase = Call.substr(12);
      Expected.push_back("PlatformNotify " + Phase + " entry");
      Expected.push_back("PlatformNotify " + Phase + " exit");
    }
  }
  EXPECT_EQ(PlatformProtocol.Calls(), Expected);
  EXPECT_EQ(Expected.size(), 2u * 11u);
}

TEST_F(BindingTest, RefusedConfigWidthsAreSplit)
{
  Host->RefuseWidth(EfiPciWidthUint32);
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 4u);
  EXPECT_EQ(Child(Root(0), 0)->VendorId, 0x8086);
  EXPECT_EQ(Child(Root(0), 0)->DeviceId, 0x0001);
  EXPECT_EQ(Child(Root(0), 1)->BaseClass, 0x06);
  EXPECT_EQ(Platform->PciRead(0, 3, 0, 0x19, 1), 1u);
}

TEST_F(BindingTest, RootValueVariablesAndBoardNames)
{
  EFI_GUID Guid = PCI_ROOT_VALUE_VARIABLE_GUID;
  UINT16 Value = 0x1234;
  // The board names root 0 with five characters and no terminator.
  BoardPciRecord &Board0 = BoardData.Record(2);
  PciCopy(Board0.Name, "ABCDE", 5);
  BoardData.Record(2).Pirq[0].Link = 'Z';  // the byte after the name is not a terminator
  ASSERT_EQ(Variables.SetVariable(u"H[0]R[0](ABCDE)BSH", &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, &Value),
            EFI_SUCCESS);
  UINT16 Other = 0x0042;
  ASSERT_EQ(Variables.SetVariable(u"H[0]R[1](PCI1)BSH", &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, &Other),
            EFI_SUCCESS);
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Root(0)->Device.RootValue, 0x1234);
  EXPECT_EQ(Child(Root(0), 0)->RootValue, 0x1234);
  EXPECT_EQ(Child(AsBridge(Child(Root(0), 1)), 0)->RootValue, 0x1234);
  EXPECT_EQ(Root(1)->Device.RootValue, 0x0042);
}

}  // namespace
}  // namespace PciBusTest
