// The host-bridge phases of the enumeration: their order per root and host
// bridge, the bus numbers handed back, the resource submissions and their
// retries, the PCI Express path walk, and what happens to devices whose
// windows the host bridge does not place.
#include "PciBusFixture.h"
#include "PcieCap.h"
#include "PciTree.h"

#include <Acpi/AddressSpaceDescriptor.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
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
  void AddSecondHost(bool WithBoardRecords = true)
  {
    auto &R2 = Pci().AddRootBridge("pci2", 0, 0x80, 0xBF, {{0x1000, 0xFFFF}}, {{0xE0000000, 0xE7FFFFFF}});
    Pci().AddRootBridge("pci3", 0, 0xC0, 0xFF, {{0x1000, 0xFFFF}}, {{0xE8000000, 0xEFFFFFFF}});
    Pci().Attach(R2.Bus, 1, 0, "nic2", Function(0x0030));
    Dxe::PciHostBridge::RootBridgeDesc D2 = RootDesc("pci2", 0x80, 0xBF, 2);
    D2.Mem32 = {0xE0000000, 0xE7FFFFFF};
    Dxe::PciHostBridge::RootBridgeDesc D3 = RootDesc("pci3", 0xC0, 0xFF, 3);
    D3.Mem32 = {0xE8000000, 0xEFFFFFFF};
    Host2.emplace(Bs, std::vector{D2, D3});
    if (!WithBoardRecords) {
      return;
    }
    uint32_t Second = BoardData.AddHost("HB1");
    BoardData.AddRoot(Second, 0xC0, 0, 0, "PCI3");
    BoardData.AddRoot(Second, 0x80, 0, 0, "PCI2");
  }

  // The host bridge again (before Boot), with the machine's apertures:
  // root 0 gets 32-bit memory from C0000000 up to Root0Limit.
  void RebuildHost(uint64_t Root0Limit = 0xCFFFFFFF, uint64_t AllocAttributes = 0)
  {
    Dxe::PciHostBridge::RootBridgeDesc R0 = RootDesc("pci0", 0x00, 0x3F, 0);
    R0.Io = {0x1000, 0x7FFF};
    R0.Mem32 = {0xC0000000, Root0Limit};
    R0.AllocAttributes = AllocAttributes;
    Dxe::PciHostBridge::RootBridgeDesc R1 = R0;
    R1.Name = "pci1";
    R1.BusBase = 0x40;
    R1.BusLimit = 0x7F;
    R1.AcpiUid = 1;
    R1.Io = {0x8000, 0xFFFF};
    R1.Mem32 = {0xD0000000, 0xDFFFFFFF};
    Host.emplace(Bs, std::vector{R0, R1});
    Host->UseVariables(TheCore->SystemTable()->RuntimeServices);
  }

  bool DecodeOff(uint8_t Bus, uint8_t Device, uint8_t Function)
  {
    return (Platform->PciRead(Bus, Device, Function, 0x04, 2) & 0x7) == 0;
  }

  bool HasHandle(uint8_t Bus, uint8_t Device, uint8_t Function)
  {
    for (EFI_HANDLE Handle : PciIoHandles()) {
      EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
      Bs->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo));
      UINTN S = 0, B = 0, D = 0, F = 0;
      PciIo->GetLocation(PciIo, &S, &B, &D, &F);
      if (B == Bus && D == Device && F == Function) {
        return true;
      }
    }
    return false;
  }

  static uint64_t MemoryLength(const std::vector<Dxe::PciHostBridge::Resource> &List)
  {
    uint64_t Total = 0;
    for (const auto &R : List) {
      Total += R.ResType == ACPI_ADDRESS_SPACE_TYPE_MEM ? R.Length : 0;
    }
    return Total;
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
  EXPECT_EQ(+RootOf(0, 0)->Device.RootValue, 0x11);
  EXPECT_EQ(+RootOf(0, 1)->Device.RootValue, 0x22);
  EXPECT_EQ(+RootOf(1, 0)->Device.RootValue, 0x33);
  EXPECT_EQ(+RootOf(1, 1)->Device.RootValue, 0x44);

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

// The board describes one host bridge with two root bridges while there are
// two host bridges: the second one's root bridges have no board record (no
// routing, an empty name in their variable) and are enumerated all the same.
TEST_F(AllocationTest, BridgesBeyondTheBoardRecordsHaveNone)
{
  AddSecondHost(/*WithBoardRecords=*/false);
  EFI_GUID Guid = PCI_ROOT_VALUE_VARIABLE_GUID;
  UINT16 Value = 0x77;
  ASSERT_EQ(Variables.SetVariable(u"H[1]R[1]()BSH", &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Value), &Value),
            EFI_SUCCESS);
  Boot();
  ASSERT_EQ(Host2->Install(), EFI_SUCCESS);
  ASSERT_EQ(Binding->Start(Binding, Host2->RootHandle(0), nullptr), EFI_SUCCESS);
  ASSERT_EQ(gPciBus.HostCount, 2u);
  EXPECT_EQ(+gPciBus.HostRecords[1].BoardHost, nullptr);
  EXPECT_NE(+RootOf(0, 0)->Device.BoardRecord, nullptr);
  for (size_t J = 0; J < 2; J++) {
    EXPECT_EQ(+RootOf(1, J)->Device.BoardRecord, nullptr);
    EXPECT_EQ(RootOf(1, J)->Device.Address & 0xFFFF00, 0u);
  }
  EXPECT_EQ(+RootOf(1, 1)->Device.RootValue, 0x77);
  ASSERT_NE(Child(RootOf(1, 0), 0), nullptr);
  EXPECT_EQ(+Child(RootOf(1, 0), 0)->DeviceId, 0x0030);
  EXPECT_EQ(CountOf(PhaseCalls(*Host2), "NotifyPhase 7"), 1u);
}

// A host bridge that gives a root bridge no buses: the root is skipped (no
// scan that would wrap the bus limit, no submission), the other goes on.
TEST_F(AllocationTest, RootWithoutBusesIsSkipped)
{
  // pci0 ends before it starts: no bus at all.
  Host.emplace(Bs, std::vector{RootDesc("pci0", 0x01, 0x00, 0), RootDesc("pci1", 0x40, 0x7F, 1)});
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

// Bus answers for root 0 that give it no buses: the end tag alone (two
// bytes, in a block of exactly that size so the sanitizer sees any read past
// it), and a descriptor starting right after bus FFh with no buses (inside
// the bus space, so not malformed).  The root is skipped, root 1 goes on.
namespace BusAnswer {
EFI_HANDLE Root0 = nullptr;
std::vector<UINT8> Bytes;
UINT8 *Answer = nullptr;
EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL_START_BUS_ENUMERATION StartBuses = nullptr;
EFI_FREE_POOL FreePool = nullptr;

EFI_STATUS EFIAPI Start(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *This, EFI_HANDLE Root, VOID **Configuration)
{
  if (Root != Root0) {
    return StartBuses(This, Root, Configuration);
  }
  Answer = static_cast<UINT8 *>(std::malloc(Bytes.size()));
  std::copy(Bytes.begin(), Bytes.end(), Answer);
  *Configuration = Answer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Free(VOID *Buffer)
{
  if (Buffer != nullptr && Buffer == Answer) {
    std::free(Answer);
    Answer = nullptr;
    return EFI_SUCCESS;
  }
  return FreePool(Buffer);
}
}  // namespace BusAnswer

TEST_F(AllocationTest, BusAnswersWithoutBusesSkipTheRoot)
{
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR PastLastBus = {};
  PastLastBus.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  PastLastBus.Len = sizeof(PastLastBus) - 3;
  PastLastBus.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
  PastLastBus.AddrRangeMin = 0x100;
  std::vector<UINT8> PastLastBusBytes(sizeof(PastLastBus) + 2);
  std::memcpy(PastLastBusBytes.data(), &PastLastBus, sizeof(PastLastBus));
  PastLastBusBytes[sizeof(PastLastBus)] = ACPI_END_TAG_DESCRIPTOR;
  const std::pair<const char *, std::vector<UINT8>> Cases[] = {
      {"end tag only", {ACPI_END_TAG_DESCRIPTOR, 0}},
      {"no buses after bus FFh", PastLastBusBytes},
  };
  bool First = true;
  for (const auto &[Name, Bytes] : Cases) {
    SCOPED_TRACE(Name);
    if (!First) {
      ResetDriver();
      TheCore.emplace(Clock, Memory, Variables);
      Bs = TheCore->BootServices();
      RebuildHost();
    }
    First = false;
    Boot();
    EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *Protocol = Host->ResourceAllocation();
    BusAnswer::Root0 = Host->RootHandle(0);
    BusAnswer::Bytes = Bytes;
    BusAnswer::StartBuses = Protocol->StartBusEnumeration;
    BusAnswer::FreePool = Bs->FreePool;
    Protocol->StartBusEnumeration = BusAnswer::Start;
    Bs->FreePool = BusAnswer::Free;
    EFI_STATUS Status = Binding->Start(Binding, Host->RootHandle(1), nullptr);
    Bs->FreePool = BusAnswer::FreePool;
    Protocol->StartBusEnumeration = BusAnswer::StartBuses;
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(BusAnswer::Answer, nullptr) << "the answer is freed";
    std::vector<std::string> Calls = PhaseCalls(*Host);
    EXPECT_EQ(CountOf(Calls, "SetBusNumbers 0"), 0u);
    EXPECT_EQ(CountOf(Calls, "SubmitResources 0"), 0u);
    EXPECT_EQ(CountOf(Calls, "SubmitResources 1"), 1u);
    EXPECT_EQ(LoadVector(&Root(0)->Children).Count, 0u);
    EXPECT_NE(Find(0x40, 0, 0), nullptr);
  }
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

// A board that keeps letting devices go while the host bridge keeps
// refusing: each pass drops one more endpoint, and the retries still end at
// the overall cap of 256 passes.
TEST_F(AllocationTest, RetriesEndAtTheCapWhileTheBoardKeepsConsenting)
{
  constexpr uint32_t Pci0Record = 2;  // the fixture's "PCI0"
  PciFunctionDesc Leaf = Function(0x0060);
  Leaf.Bars[0] = {PciBarKind::Memory32, false, 0x1000};
  for (uint8_t B = 0; B < 10; B++) {
    uint8_t Device = static_cast<uint8_t>(8 + B);
    PciBridge *P = Pci().Attach(RootBus(0), Device, 0, "p2p", BridgeFunction(0x0061))->AsBridge();
    uint32_t BridgeRecord = BoardData.AddDevice(Pci0Record, Device, 0);
    for (uint8_t D = 0; D < 31; D++) {
      Pci().Attach(P->Secondary(), D, 0, "leaf", Leaf);
      BoardData.AddDevice(BridgeRecord, D, 0, 1);  // every endpoint names routine 1
    }
  }
  BoardData.Record(Pci0Record).Flags59 |= BOARD_PCI_FLAG_EMBEDDED;
  Host->RefuseSubmissions(100000);
  Board::InitRoutinesStandIn Routines(1);
  Routines.ConsentToDrop(1);
  ASSERT_EQ(Routines.Install(Bs), EFI_SUCCESS);
  Enumerate();
  std::vector<std::string> Calls = PhaseCalls(*Host);
  EXPECT_EQ(CountOf(Calls, "SubmitResources 0"), 256u);
  EXPECT_EQ(Routines.Consented().size(), 255u);
  EXPECT_EQ(CountOf(Calls, "NotifyPhase 7"), 1u);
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
  EXPECT_EQ(+Cap->MaxPayloadValue, 1);  // the root port's, the smaller
  EXPECT_EQ(LoadVector(&gPciBus.PciePathList).Count, 0u);
}

// The host bridge refuses root 0's first submission; the board's routine
// lets the two-function device at 00:04.0 go; the second submission, without
// its BARs, is taken.
TEST_F(AllocationTest, OutOfResourcesDropsTheDeviceTheBoardLetsGo)
{
  PciFunctionDesc Big0 = Function(0x0040);
  Big0.MultiFunction = true;
  Big0.Bars[0] = {PciBarKind::Memory32, false, 0x800000};
  PciFunctionDesc Big1 = Function(0x0041);
  Big1.Bars[0] = {PciBarKind::Memory32, false, 0x800000};
  Pci().Attach(RootBus(0), 4, 0, "big0", Big0);
  Pci().Attach(RootBus(0), 4, 1, "big1", Big1);
  // 16 MB for root 0: the two 8 MB BARs and the rest cannot all fit.
  RebuildHost(0xC0FFFFFF);
  Host->SetOutOfResHookData(0x5A5A);
  uint32_t RootRecord = 2;  // "PCI0", the second root record the fixture adds
  BoardData.AddDevice(RootRecord, 4, 0, 1);
  // The root bridge is on the board: its bus's functions match the records below it.
  BoardData.Record(RootRecord).Flags59 |= BOARD_PCI_FLAG_EMBEDDED;
  Board::InitRoutinesStandIn Routines(1);
  std::vector<uint64_t> HookDataSeen;
  Routines.ConsentToDrop(1, [&](const PciInitParams &Params) {
    // The hook data comes from the host's record; the board may change it,
    // and the driver writes it back after the drop.
    uint64_t Data = 0;
    PciCopy(&Data, gPciBus.OutOfResCopy + PCI_OUT_OF_RES_HOOK_DATA_OFFSET, sizeof(Data));
    HookDataSeen.push_back(Data);
    gPciBus.OutOfResCopy[PCI_OUT_OF_RES_HOOK_DATA_OFFSET] = 0xC3;
    return Params.Arg1 != 0;
  });
  ASSERT_EQ(Routines.Install(Bs), EFI_SUCCESS);
  Enumerate();

  EXPECT_EQ(Host->Refusals(), 1u);
  ASSERT_EQ(Host->Submissions(0).size(), 2u);
  EXPECT_EQ(Host->Submitted(0), Host->Submissions(0)[1]);
  EXPECT_GE(MemoryLength(Host->Submissions(0)[0]) - MemoryLength(Host->Submissions(0)[1]), 0x1000000u)
      << "the dropped BARs are not in the second submission";
  EXPECT_EQ(BootFlow(), 9u);
  ASSERT_EQ(Routines.Consented().size(), 1u);
  EXPECT_EQ(Routines.Consented()[0], reinterpret_cast<uint64_t>(Find(0, 4, 0)));
  ASSERT_EQ(HookDataSeen.size(), 1u);
  EXPECT_EQ(HookDataSeen[0], 0x5A5Au);

  EFI_GUID Guid = PCI_OUT_OF_RES_VARIABLE_GUID;
  UINT8 Record[PCI_OUT_OF_RES_RECORD_SIZE] = {};
  UINTN Size = sizeof(Record);
  ASSERT_EQ(Variables.GetVariable(PCI_OUT_OF_RES_VARIABLE_NAME, &Guid, nullptr, &Size, Record), EFI_SUCCESS);
  EXPECT_EQ(Record[PCI_OUT_OF_RES_HOOK_DATA_OFFSET], 0xC3) << "rewritten after the drop";
  EXPECT_EQ(Record[0], ACPI_ADDRESS_SPACE_DESCRIPTOR);

  for (uint8_t Fn : {0, 1}) {
    SCOPED_TRACE(Fn);
    PciDeviceRecord *Big = Find(0, 4, Fn);
    ASSERT_NE(Big, nullptr);
    EXPECT_EQ(Big->Dropped, 1);
    EXPECT_TRUE(DecodeOff(0, 4, Fn));
    EXPECT_FALSE(HasHandle(0, 4, Fn));
    EXPECT_EQ(Pci().Locate(0, 0, 4, Fn)->BarBase(0), 0u);
  }
  EXPECT_TRUE(HasHandle(0, 2, 0));
  EXPECT_EQ(Find(0, 2, 0)->Dropped, 0);
}

// What the root bridges submit: one descriptor per window in use, memory
// rounded to whole pages, and no prefetchable memory when the host bridge
// combines it with memory.
TEST_F(AllocationTest, SubmissionsFollowTheHostBridgeAttributes)
{
  PciFunctionDesc Mixed = Function(0x0050);
  Mixed.Bars[0] = {PciBarKind::Memory32, false, 0x10};
  Mixed.Bars[1] = {PciBarKind::Memory32, true, 0x100000};
  Mixed.Bars[2] = {PciBarKind::Io, false, 0x20};
  Pci().Attach(RootBus(1), 1, 0, "mixed", Mixed);
  for (bool Combine : {false, true}) {
    SCOPED_TRACE(Combine ? "combined" : "separate");
    if (Combine) {
      // A second boot of the same machine: a new core, new records.
      ResetDriver();
      TheCore.emplace(Clock, Memory, Variables);
      Bs = TheCore->BootServices();
    }
    RebuildHost(0xCFFFFFFF, Combine ? EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM : 0);
    Enumerate();
    bool SawPrefetchable = false;
    for (size_t R = 0; R < 2; R++) {
      for (const auto &D : Host->Submitted(R)) {
        if (D.ResType == ACPI_ADDRESS_SPACE_TYPE_MEM) {
          EXPECT_EQ(D.Length % 0x1000, 0u);
          EXPECT_TRUE(D.SpecificFlags == 1 || D.SpecificFlags == 7);
          SawPrefetchable = SawPrefetchable || D.SpecificFlags == 7;
        } else {
          EXPECT_EQ(D.ResType, ACPI_ADDRESS_SPACE_TYPE_IO);
          EXPECT_EQ(D.SpecificFlags, 0);
          EXPECT_EQ(D.Granularity, 16u);
        }
      }
    }
    EXPECT_EQ(SawPrefetchable, !Combine);
    // Root 1 holds the mixed device (its 16-byte BAR sized as a page) and
    // the fixture's disk (one page): I/O as aggregated, memory in pages.
    std::vector<uint64_t> Lengths;
    for (const auto &D : Host->Submitted(1)) {
      Lengths.push_back(D.Length);
    }
    std::vector<uint64_t> Expected =
        Combine ? std::vector<uint64_t>{0x20, 0x102000} : std::vector<uint64_t>{0x20, 0x2000, 0x100000};
    EXPECT_EQ(Lengths, Expected);
  }
}

// A window the host bridge did not place (no descriptor for it, one too
// short, a refused submission, a failed allocation phase, a root bridge
// with nothing placed) keeps base 0: its devices are dropped with decoding
// off and never programmed from address 0; devices that need nothing of it
// go on.
TEST_F(AllocationTest, UnplacedWindowsDropTheirDevices)
{
  struct Case {
    const char *Name;
    std::function<void(Dxe::PciHostBridge &)> Fault;
  };
  const Case Cases[] = {
      {"no descriptor", [](Dxe::PciHostBridge &H) { H.TamperPlacement(0, [](auto &Placed) { Placed.clear(); }); }},
      {"descriptor too short",
       [](Dxe::PciHostBridge &H) {
         H.TamperPlacement(0, [](auto &Placed) {
           for (auto &P : Placed) P.Length /= 2;
         });
       }},
      {"refused", [](Dxe::PciHostBridge &H) { H.RefuseSubmissions(1000); }},
      {"allocation phase fails", [](Dxe::PciHostBridge &H) { H.FailPhase(EfiPciHostBridgeAllocateResources, EFI_OUT_OF_RESOURCES); }},
      {"set-up phase fails", [](Dxe::PciHostBridge &H) { H.FailPhase(EfiPciHostBridgeSetResources, EFI_DEVICE_ERROR); }},
      {"nothing placed yet", [](Dxe::PciHostBridge &H) { H.FailConfiguration(0, EFI_NOT_AVAILABLE_YET); }},
  };
  bool First = true;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!First) {
      ResetDriver();
      TheCore.emplace(Clock, Memory, Variables);
      Bs = TheCore->BootServices();
      for (auto *F : {Pci().Locate(0, 0, 2, 0), Pci().Locate(0, 0, 3, 0), Pci().Locate(0, 1, 0, 0),
                      Pci().Locate(0, 1, 1, 0), Pci().Locate(0, 0x40, 0, 0)}) {
        if (F != nullptr) F->Reset();
      }
    }
    First = false;
    RebuildHost();
    C.Fault(*Host);
    Boot();
    ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
    // A failed phase fails the whole host bridge's placement, and refusals
    // are injected for every root bridge.
    bool AllOfHost = std::string(C.Name).find("phase") != std::string::npos || std::string(C.Name) == "refused";
    for (auto [Bus, Device] : {std::pair<uint8_t, uint8_t>{0, 2}, {1, 0}, {1, 1}}) {
      SCOPED_TRACE(testing::Message() << int(Bus) << ":" << int(Device));
      PciDeviceRecord *R = Find(Bus, Device, 0);
      ASSERT_NE(R, nullptr);
      EXPECT_EQ(R->Dropped, 1);
      EXPECT_TRUE(DecodeOff(Bus, Device, 0));
      EXPECT_FALSE(HasHandle(Bus, Device, 0));
      EXPECT_EQ(Pci().Locate(0, Bus, Device, 0)->BarBase(0), 0u);
    }
    // The bridge itself needs nothing: it stays, with its window emptied.
    EXPECT_EQ(Find(0, 3, 0)->Dropped, 0);
    EXPECT_EQ(+AsBridge(Find(0, 3, 0))->Window[PCI_BAR_MEM32 - 2].Length, 0u);
    // Root 1 is placed unless the whole host bridge's placement failed.
    EXPECT_EQ(Find(0x40, 0, 0)->Dropped, AllOfHost ? 1 : 0);
    if (!AllOfHost) {
      EXPECT_NE(+RootOf(0, 1)->Window[PCI_BAR_MEM32 - 2].Base, 0u) << "root 1's window keeps its place";
    }
  }
}

// Random trees on the machine, through the whole enumeration: what the
// hardware holds afterwards must be a sound placement (every started
// function's BARs placed, aligned, inside the window of their type above and
// disjoint; windows and bus ranges nested and disjoint).
class RandomTreeTest : public AllocationTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void Fill(PciBusSegment &Bus, int Depth, bool RootBus)
  {
    std::set<int> Taken;
    int Count = std::uniform_int_distribution<int>(1, 4)(Rng);
    for (int I = 0; I < Count; I++) {
      // The fixture's functions sit at devices 0-3 of the root buses.
      int Device = std::uniform_int_distribution<int>(RootBus ? 8 : 0, 31)(Rng);
      if (!Taken.insert(Device).second) {
        continue;
      }
      uint16_t Id = static_cast<uint16_t>(0x1000 + Functions++);
      if (Depth < 3 && Bridges < 5 && Chance(0.3)) {
        Bridges++;
        PciBridge *B = Pci().Attach(Bus, static_cast<uint8_t>(Device), 0, "b", BridgeFunction(Id))->AsBridge();
        Fill(B->Secondary(), Depth + 1, false);
        continue;
      }
      bool Multi = Chance(0.2);
      PciFunctionDesc F0 = Endpoint(Id);
      F0.MultiFunction = Multi;
      Pci().Attach(Bus, static_cast<uint8_t>(Device), 0, "f", F0);
      if (Multi) {
        Pci().Attach(Bus, static_cast<uint8_t>(Device), 1, "f", Endpoint(static_cast<uint16_t>(0x1000 + Functions++)));
      }
    }
  }

  PciFunctionDesc Endpoint(uint16_t Id)
  {
    PciFunctionDesc D = Function(Id);
    int Bars = std::uniform_int_distribution<int>(0, 3)(Rng);
    for (int Index = 0, Made = 0; Index < 6 && Made < Bars; Made++) {
      double Kind = std::uniform_real_distribution<double>(0, 1)(Rng);
      uint64_t Memory = uint64_t{1} << std::uniform_int_distribution<int>(4, 21)(Rng);
      if (Kind < 0.1) {
        D.Bars[Index++] = {PciBarKind::Io, false, uint64_t{1} << std::uniform_int_distribution<int>(2, 7)(Rng)};
      } else if (Kind < 0.3 && Index < 5) {
        D.Bars[Index] = {PciBarKind::Memory64, Chance(0.7), Memory};
        Index += 2;
      } else {
        D.Bars[Index++] = {PciBarKind::Memory32, Chance(0.2), Memory};
      }
    }
    if (Chance(0.15)) {
      D.RomSize = 0x10000;
    }
    return D;
  }

  bool Chance(double P) { return std::uniform_real_distribution<double>(0, 1)(Rng) < P; }

  std::mt19937 Rng;
  unsigned Bridges = 0;
  unsigned Functions = 0;
};

TEST_P(RandomTreeTest, PlacementIsSound)
{
  unsigned Seed = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << Seed);
  Rng.seed(Seed);
  Fill(RootBus(0), 0, true);
  Fill(RootBus(1), 0, true);
  RebuildHost(0xCFFFFFFF, Chance(0.5) ? EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM : 0);
  Boot();
  ASSERT_EQ(Binding->Start(Binding, Host->RootHandle(0), nullptr), EFI_SUCCESS);
  Binding->Start(Binding, Host->RootHandle(1), nullptr);

  nlohmann::json Tree = Boot::DescribePciTree(Pci(), Bs);
  std::vector<std::string> Problems = Boot::CheckPciTree(Tree);
  std::string All;
  for (const std::string &P : Problems) {
    All += P + "\n";
  }
  EXPECT_TRUE(Problems.empty()) << All << Tree.dump(1);
  // Not vacuous: something was placed.
  size_t Placed = 0;
  for (const auto &F : Tree["functions"]) {
    for (const auto &Bar : F["bars"]) {
      Placed += Bar["base"] != 0 ? 1 : 0;
    }
  }
  EXPECT_GT(Placed, 0u) << "refusals " << Host->Refusals();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTreeTest, ::testing::Range(1u, 41u));

}  // namespace
}  // namespace PciBusTest
