// The host-bridge phases of the enumeration: their order per root and host
// bridge, the bus numbers handed back, the resource submissions and their
// retries, the PCI Express path walk, and what happens to devices whose
// windows the host bridge does not place.
#include "PciBusFixture.h"
#include "PcieCap.h"

#include <Acpi/AddressSpaceDescriptor.h>

#include <algorithm>
#include <string>

namespace PciBusTest {
namespace {

using namespace Machine;

// The calls of the allocation protocol that make up the phases (the probe's
// PreprocessController and the attribute queries left out).
std::vector<std::string> PhaseCalls(const Dxe::PciHostBridge &Host)
{
  std::vector<std::string> Calls;
  for (const std::string &Call : Host.Calls()) {
    if (Call.rfind("PreprocessController", 0) != 0 && Call.rfind("GetAllocAttributes", 0) != 0) {
      Calls.push_back(Call);
    }
  }
  return Calls;
}

size_t CountOf(const std::vector<std::string> &Calls, const std::string &Call)
{
  return static_cast<size_t>(std::count(Calls.begin(), Calls.end(), Call));
}

size_t ProgressCodes(const Dxe::StatusCodeRecorder &Recorder, uint32_t Value)
{
  size_t Count = 0;
  for (const auto &R : Recorder.Reports()) {
    Count += R.Value == Value ? 1 : 0;
  }
  return Count;
}

PciBridgeRecord *RootOf(size_t Host, size_t Index)
{
  PointerVector Roots = LoadVector(&gPciBus.HostRecords[Host].Roots);
  return Index < Roots.Count ? AsBridge(static_cast<PciDeviceRecord *>(Roots.Items[Index])) : nullptr;
}

class AllocationTest : public PciBusFixture {
 protected:
  // A second host bridge with two root bridges: buses 80-BF with one
  // endpoint, and C0-FF with nothing at all.
  void AddSecondHost()
  {
    auto &R2 = Pci().AddRootBridge("pci2", 0, 0x80, 0xBF, {{0x1000, 0xFFFF}}, {{0xE0000000, 0xE7FFFFFF}});
    Pci().AddRootBridge("pci3", 0, 0xC0, 0xFF, {{0x1000, 0xFFFF}}, {{0xE8000000, 0xEFFFFFFF}});
    Pci().Attach(R2.Bus, 1, 0, "nic2", Function(0x0030));
    Dxe::PciHostBridge::RootBridgeDesc D2;
    D2.Name = "pci2";
    D2.BusBase = 0x80;
    D2.BusLimit = 0xBF;
    D2.AcpiUid = 2;
    D2.Mem32 = {0xE0000000, 0xE7FFFFFF};
    Dxe::PciHostBridge::RootBridgeDesc D3 = D2;
    D3.Name = "pci3";
    D3.BusBase = 0xC0;
    D3.BusLimit = 0xFF;
    D3.AcpiUid = 3;
    D3.Mem32 = {0xE8000000, 0xEFFFFFFF};
    Host2.emplace(Bs, std::vector{D2, D3});
    uint32_t Second = BoardData.AddHost("HB1");
    BoardData.AddRoot(Second, 0xC0, 0, 0, "PCI3");
    BoardData.AddRoot(Second, 0x80, 0, 0, "PCI2");
  }

  UINT32 BootFlow(UINT32 *Attributes = nullptr)
  {
    EFI_GUID Guid = PCI_BOOT_FLOW_VARIABLE_GUID;
    UINT32 Value = 0;
    UINTN Size = sizeof(Value);
    if (EFI_ERROR(Variables.GetVariable(u"BootFlow", &Guid, Attributes, &Size, &Value))) {
      return 0;
    }
    return Value;
  }

  std::optional<Dxe::PciHostBridge> Host2;
};

TEST_F(AllocationTest, PhasesOfTwoHostBridgesWithTwoRootsEach)
{
  AddSecondHost();
  EFI_GUID Guid = PCI_ROOT_VALUE_VARIABLE_GUID;
  const std::pair<const char16_t *, UINT16> Values[] = {
      {u"H[0]R[0](PCI0)BSH", 0x11}, {u"H[0]R[1](PCI1)BSH", 0x22}, {u"H[1]R[0](PCI2)BSH", 0x33}, {u"H[1]R[1](PCI3)BSH", 0x44}};
  for (auto [Name, Value] : Values) {
    ASSERT_EQ(Variables.SetVariable(Name, &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Value), &Value), EFI_SUCCESS);
  }
  Boot();
  // Installed after the first host bridge: it is host 1.
  ASSERT_EQ(Host2->Install(), EFI_SUCCESS);
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);

  ASSERT_EQ(gPciBus.HostCount, 2u);
  EXPECT_EQ(RootOf(0, 0)->Device.RootValue, 0x11);
  EXPECT_EQ(RootOf(0, 1)->Device.RootValue, 0x22);
  EXPECT_EQ(RootOf(1, 0)->Device.RootValue, 0x33);
  EXPECT_EQ(RootOf(1, 1)->Device.RootValue, 0x44);

  // Phases 0, 1, 2 per root bridge, 3 per submission, 4, 5, 7 per host.
  for (Dxe::PciHostBridge *H : {&*Host, &*Host2}) {
    const std::vector<std::string> Expected = {
        "NotifyPhase 0",      "NotifyPhase 1",   "StartBusEnumeration 0", "SetBusNumbers 0", "NotifyPhase 2",
        "NotifyPhase 3",      "SubmitResources 0", "NotifyPhase 0",       "NotifyPhase 1",   "StartBusEnumeration 1",
        "SetBusNumbers 1",    "NotifyPhase 2",   "NotifyPhase 3",         "SubmitResources 1", "NotifyPhase 4",
        "NotifyPhase 5",      "Configuration 0", "Configuration 1",       "NotifyPhase 7"};
    EXPECT_EQ(PhaseCalls(*H), Expected);
  }
  EXPECT_EQ(ProgressCodes(Recorder, PCI_PROGRESS_BEFORE_AGGREGATE), 4u);
  EXPECT_EQ(ProgressCodes(Recorder, PCI_PROGRESS_ALLOCATED), 2u);

  // Bus ranges as used: a root bridge with devices only on its first bus
  // (or none at all) hands back that one bus.
  EXPECT_EQ(*Host->BusNumbers(0), std::make_pair(uint64_t{0x00}, uint64_t{2}));
  EXPECT_EQ(*Host->BusNumbers(1), std::make_pair(uint64_t{0x40}, uint64_t{1}));
  EXPECT_EQ(*Host2->BusNumbers(0), std::make_pair(uint64_t{0x80}, uint64_t{1}));
  EXPECT_EQ(*Host2->BusNumbers(1), std::make_pair(uint64_t{0xC0}, uint64_t{1}));
  // A root bridge with no device at all submits only the end tag.
  ASSERT_EQ(Host2->Submissions(1).size(), 1u);
  EXPECT_TRUE(Host2->Submissions(1)[0].empty());
  EXPECT_EQ(BootFlow(), 0u);
}

// A host bridge that gives a root bridge no buses: the root is skipped (no
// scan that would wrap the bus limit, no submission), the other goes on.
TEST_F(AllocationTest, RootWithoutBusesIsSkipped)
{
  Dxe::PciHostBridge::RootBridgeDesc Empty;
  Empty.Name = "pci0";
  Empty.BusBase = 0x01;
  Empty.BusLimit = 0x00;  // no bus at all
  Dxe::PciHostBridge::RootBridgeDesc R1;
  R1.Name = "pci1";
  R1.BusBase = 0x40;
  R1.BusLimit = 0x7F;
  R1.AcpiUid = 1;
  Host.emplace(Bs, std::vector{Empty, R1});
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(1), nullptr), EFI_SUCCESS);
  std::vector<std::string> Calls = PhaseCalls(*Host);
  EXPECT_EQ(CountOf(Calls, "StartBusEnumeration 0"), 1u);
  EXPECT_EQ(CountOf(Calls, "SetBusNumbers 0"), 0u);
  EXPECT_EQ(CountOf(Calls, "SubmitResources 0"), 0u);
  EXPECT_EQ(CountOf(Calls, "Configuration 0"), 0u);
  EXPECT_EQ(CountOf(Calls, "SubmitResources 1"), 1u);
  EXPECT_EQ(LoadVector(&Root(0)->Children).Count, 0u);
  EXPECT_EQ(Find(0x00, 2, 0), nullptr);
  EXPECT_NE(Find(0x40, 0, 0), nullptr);
  EXPECT_EQ(PciIoHandles().size(), 1u);
}

// Every refusal sets "BootFlow" to 9; a retry pass in which no board
// routine let a device go ends the retries instead of repeating the same
// submission for ever.
TEST_F(AllocationTest, RefusedSubmissionsAreRetriedBoundedly)
{
  Host->RefuseSubmissions(1000);
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  std::vector<std::string> Calls = PhaseCalls(*Host);
  for (int RootIndex : {0, 1}) {
    SCOPED_TRACE(RootIndex);
    std::string Index = std::to_string(RootIndex);
    EXPECT_EQ(CountOf(Calls, "SubmitResources " + Index), 2u);
    EXPECT_EQ(CountOf(Calls, "GetProposedResources " + Index), 2u);
  }
  EXPECT_EQ(CountOf(Calls, "NotifyPhase 3"), 4u);
  EXPECT_EQ(CountOf(Calls, "NotifyPhase 7"), 1u);
  UINT32 Attributes = 0;
  EXPECT_EQ(BootFlow(&Attributes), 9u);
  EXPECT_EQ(Attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EXPECT_EQ(gPciBus.RetryPass, 0);
}

// PCI Express root port -> switch (upstream and downstream port) ->
// endpoint.  The path walk from the upstream port climbs to the root
// bridge, whose parent is NULL: it must stop there rather than read
// through it, take the smallest payload of the path and drain the list.
TEST_F(AllocationTest, PciExpressPathWalkEndsAtTheRootBridge)
{
  auto Express = [](Pci::PciePortType Type) {
    PciCapabilityDesc C;
    C.Type = PciCapabilityDesc::Kind::PciExpress;
    C.PortType = Type;
    return C;
  };
  PciFunctionDesc RootPort = BridgeFunction(0x0100);
  RootPort.Capabilities.push_back(Express(Pci::PciePortType::RootPort));
  PciFunctionDesc Upstream = BridgeFunction(0x0101);
  Upstream.Capabilities.push_back(Express(Pci::PciePortType::UpstreamPort));
  PciFunctionDesc Downstream = BridgeFunction(0x0102);
  Downstream.Capabilities.push_back(Express(Pci::PciePortType::DownstreamPort));
  PciFunctionDesc Endpoint = Function(0x0103);
  Endpoint.Capabilities.push_back(Express(Pci::PciePortType::Endpoint));
  PciBridge *Port = Pci().Attach(RootBus(0), 5, 0, "rp", RootPort)->AsBridge();
  PciBridge *Up = Pci().Attach(Port->Secondary(), 0, 0, "up", Upstream)->AsBridge();
  PciBridge *Down = Pci().Attach(Up->Secondary(), 0, 0, "down", Downstream)->AsBridge();
  Pci().Attach(Down->Secondary(), 0, 0, "ep", Endpoint);

  // The capability set-up that gives each record its port type and payload
  // comes with the link handling; the board's probe hook stands in for it.
  Board::PortingHooksStandIn Hooks;
  Hooks.SetAnswer(2, [this](const Board::PortingHooksStandIn::Call &Call) {
    auto *Record = static_cast<PciDeviceRecord *>(Call.Record);
    auto *Cap = static_cast<PcieCapRecord *>(Record->PcieCap);
    if (Cap != nullptr) {
      uint8_t Bus = static_cast<uint8_t>(Record->Address >> 24);
      Cap->PcieCaps = static_cast<UINT16>(
          Platform->PciRead(Bus, RecordDevice(Record), RecordFunction(Record), static_cast<uint16_t>(Cap->CapOffset + 2), 2));
      Cap->MaxPayloadValue = PciePortType(Cap) == PCIE_PORT_ROOT ? 1 : 2;
    }
    return EFI_UNSUPPORTED;  // success would mark the record as left out of PCI Express handling
  });
  ASSERT_EQ(Hooks.Install(Bs), EFI_SUCCESS);
  Enumerate();

  PciDeviceRecord *UpRecord = nullptr;
  for (uint8_t Bus = 1; Bus < 8 && UpRecord == nullptr; Bus++) {
    PciDeviceRecord *R = Find(Bus, 0, 0);
    if (R != nullptr && R->DeviceId == 0x0101) {
      UpRecord = R;
    }
  }
  ASSERT_NE(UpRecord, nullptr);
  auto *Cap = static_cast<PcieCapRecord *>(UpRecord->PcieCap);
  ASSERT_NE(Cap, nullptr);
  EXPECT_EQ(PciePortType(Cap), PCIE_PORT_UPSTREAM);
  EXPECT_EQ(Cap->MaxPayloadValue, 1);  // the root port's, the smaller
  EXPECT_EQ(LoadVector(&gPciBus.PciePathList).Count, 0u);
}

}  // namespace
}  // namespace PciBusTest
