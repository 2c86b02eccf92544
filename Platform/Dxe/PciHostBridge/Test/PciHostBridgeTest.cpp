// The host bridge and root-bridge I/O stand-ins over the simulated machine,
// and the S3 save-state recorder.
#include "PciHostBridge.h"
#include "PciPlatformRecorder.h"

#include <Acpi/AddressSpaceDescriptor.h>
#include <Core.h>
#include <MemoryServices.h>
#include <PciStandIns.h>
#include <SimulatedPlatform.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

using namespace Machine;
using Dxe::PciHostBridge;

// Drives a host bridge with two root bridges through its protocol tables, once per configuration
// mechanism, and checks statuses, data and the call log. The fixture builds its parts in order of
// need: mapped RAM, free memory, the core, the simulated platform as the global backend, then the
// bridge. Root bridge 0 serves the access tests through Io, and root bridge 1 serves the
// allocation tests, which go from bus numbers or submissions to placed windows. The last test
// needs no fixture and checks how variadic save-state writes become stored entries.
constexpr uint64_t RAM_BASE = 0x10000000;
constexpr uint64_t RAM_SIZE = 0x00400000;

class PciHostBridgeTest : public ::testing::TestWithParam<PciHostBridge::ConfigMechanism> {
 protected:
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use Io and Host
    // without checking them.
    ASSERT_TRUE(Ram.Map(RAM_BASE, RAM_SIZE));
    Memory.AddFreeRange(RAM_BASE, RAM_SIZE);
    TheCore.emplace(Clock, Memory);
    Bs = TheCore->BootServices();
    Platform = std::make_unique<SimulatedPlatform>(Clock, Ram);
    SetPlatformBackend(Platform.get());
    auto &Root = Platform->Pci().AddRootBridge("pci0", 0, 0, 0x3F, {{0x1000, 0xFFFF}}, {{0xC0000000, 0xCFFFFFFF}});
    PciFunctionDesc Nic;
    Nic.VendorId = 0x8086;
    Nic.DeviceId = 0x1234;
    Nic.ClassCode = 0x020000;
    // The size is 0x1000, so an address programmed into this register must be a multiple of 4 KiB
    // to read back unchanged.
    Nic.Bars[0] = {PciBarKind::Memory32, false, 0x1000};
    Platform->Pci().Attach(Root.Bus, 2, 0, "nic", Nic);
    PciHostBridge::RootBridgeDesc R0;
    R0.BusBase = 0;
    R0.BusLimit = 0x3F;
    // No simulated root bridge is added here for buses 0x40-0x7F. That is enough, because the
    // tests use this one for allocation calls and not for device cycles.
    PciHostBridge::RootBridgeDesc R1;
    R1.BusBase = 0x40;
    R1.BusLimit = 0x7F;
    R1.AcpiUid = 1;
    Host.emplace(Bs, std::vector{R0, R1}, GetParam());
    ASSERT_EQ(Host->Install(), EFI_SUCCESS);
    Io = Host->RootBridgeIo(0);
  }
  // The backend is a global raw pointer, so it is cleared before the fixture's members, Platform
  // among them, are destroyed.
  void TearDown() override { SetPlatformBackend(nullptr); }

  // Members are destroyed in reverse order, so Host goes before Platform and TheCore, and those go
  // before the memory and clock they were built on. Keep the order when adding a member.
  VirtualClock Clock;
  PhysicalMemory Ram;
  Dxe::MemoryServices Memory{Ram};
  std::optional<Dxe::Core> TheCore;
  std::unique_ptr<SimulatedPlatform> Platform;
  std::optional<PciHostBridge> Host;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = nullptr;
};

TEST_P(PciHostBridgeTest, ConfigurationCyclesAtEveryWidth)
{
  const UINT64 Ids = EFI_PCI_ADDRESS(0, 2, 0, 0);
  UINT8 Bytes[8] = {};
  struct Case {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width;
    UINTN Count;
  };
  // The first three cases move four bytes in total: 4x1, 2x2 and 1x4. The 64-bit case must stay
  // last, because the check after the loop reads the upper four bytes it leaves in Bytes.
  for (Case C : {Case{EfiPciWidthUint8, 4}, Case{EfiPciWidthUint16, 2}, Case{EfiPciWidthUint32, 1},
                 Case{EfiPciWidthUint64, 1}}) {
    SCOPED_TRACE(C.Width);
    std::memset(Bytes, 0, sizeof(Bytes));
    ASSERT_EQ(Io->Pci.Read(Io, C.Width, Ids, C.Count, Bytes), EFI_SUCCESS);
    UINT32 Dword;
    std::memcpy(&Dword, Bytes, 4);
    // Configuration space is little endian: vendor 0x8086 fills the low half and device 0x1234 the
    // high half.
    EXPECT_EQ(Dword, 0x12348086u);
  }
  // The second dword of the 64-bit read is command and status.
  UINT32 High;
  std::memcpy(&High, Bytes + 4, 4);
  EXPECT_EQ(High, Platform->PciRead(0, 2, 0, 4, 4));

  // Fifo keeps the register, fill keeps the value.
  UINT16 Fifo[2] = {};
  // Both elements come from register 0. A plain 16-bit read with a count of two would give 0x1234
  // as the second element.
  ASSERT_EQ(Io->Pci.Read(Io, EfiPciWidthFifoUint16, Ids, 2, Fifo), EFI_SUCCESS);
  EXPECT_EQ(Fifo[0], 0x8086);
  EXPECT_EQ(Fifo[1], 0x8086);
  // A multiple of the 0x1000 register size, so no address bit is dropped and the low type bits are
  // zero.
  UINT32 Bar = 0xC0001000;
  ASSERT_EQ(Io->Pci.Write(Io, EfiPciWidthFillUint32, EFI_PCI_ADDRESS(0, 2, 0, 0x10), 1, &Bar), EFI_SUCCESS);
  EXPECT_EQ(Platform->PciRead(0, 2, 0, 0x10, 4), 0xC0001000u);

  // Absent function, bus outside the root bridge, refused width.
  UINT32 Value = 0;
  // An absent function is no error: the read succeeds and gives all ones, as on a real bus.
  ASSERT_EQ(Io->Pci.Read(Io, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 9, 0, 0), 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFFFFFFu);
  // Bus 0x40 belongs to the second root bridge, while Io covers 0 to 0x3F.
  EXPECT_EQ(Io->Pci.Read(Io, EfiPciWidthUint32, EFI_PCI_ADDRESS(0x40, 0, 0, 0), 1, &Value), EFI_INVALID_PARAMETER);
  // The refusal holds for the named width and stays in force, so it comes after the other 32-bit
  // reads. The 16-bit read below shows that other widths still work.
  Host->RefuseWidth(EfiPciWidthUint32);
  EXPECT_EQ(Io->Pci.Read(Io, EfiPciWidthUint32, Ids, 1, &Value), EFI_INVALID_PARAMETER);
  UINT16 Word = 0;
  EXPECT_EQ(Io->Pci.Read(Io, EfiPciWidthUint16, Ids, 1, &Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0x8086);
}

TEST_P(PciHostBridgeTest, MemoryIoPollAndCopy)
{
  const UINT64 At = RAM_BASE + 0x1000;
  UINT32 Out[4] = {1, 2, 3, 4};
  ASSERT_EQ(Io->Mem.Write(Io, EfiPciWidthUint32, At, 4, Out), EFI_SUCCESS);
  ASSERT_EQ(Io->CopyMem(Io, EfiPciWidthUint32, At + 4, At, 3), EFI_SUCCESS);  // overlapping, upwards
  UINT32 In[4] = {};
  ASSERT_EQ(Io->Mem.Read(Io, EfiPciWidthUint32, At, 4, In), EFI_SUCCESS);
  // Copying three elements from At to At + 4 must act like memmove. A simple ascending copy would
  // overwrite each source before reading it and give 1, 1, 1, 1.
  EXPECT_EQ(std::vector<UINT32>(In, In + 4), (std::vector<UINT32>{1, 1, 2, 3}));

  UINT64 Result = 0;
  // The element at At is still 1 after the copy, so the first poll matches at once. The second
  // waits for 7, runs out its delay of 1000 units of 100 ns, and still reports the last value
  // read.
  EXPECT_EQ(Io->PollMem(Io, EfiPciWidthUint32, At, 0xFF, 1, 1000, &Result), EFI_SUCCESS);
  EXPECT_EQ(Io->PollMem(Io, EfiPciWidthUint32, At, 0xFF, 7, 1000, &Result), EFI_TIMEOUT);
  EXPECT_EQ(Result, 1u);

  UINT8 Port = 0;
  // Two bytes from port 0xFFFF would end at 0x10000, past the last port. The refusal must come
  // before any transfer, since Port has room for one byte.
  EXPECT_EQ(Io->Io.Read(Io, EfiPciWidthUint8, 0xFFFF, 2, &Port), EFI_INVALID_PARAMETER);

  EFI_PHYSICAL_ADDRESS Device = 0;
  VOID *Mapping = nullptr;
  UINTN Length = 16;
  ASSERT_EQ(Io->Map(Io, EfiPciOperationBusMasterRead, reinterpret_cast<VOID *>(At), &Length, &Device, &Mapping),
            EFI_SUCCESS);
  // The mapping is an identity: the device address equals the host address.
  EXPECT_EQ(Device, At);
  EXPECT_EQ(Io->Unmap(Io, Mapping), EFI_SUCCESS);
}

TEST_P(PciHostBridgeTest, AllocationPhases)
{
  auto *Alloc = Host->ResourceAllocation();
  EFI_HANDLE Root = nullptr;
  // The handle is both input and output: null asks for the first root bridge, and each result is
  // passed back to get the next.
  ASSERT_EQ(Alloc->GetNextRootBridge(Alloc, &Root), EFI_SUCCESS);
  EXPECT_EQ(Root, Host->RootHandle(0));
  ASSERT_EQ(Alloc->GetNextRootBridge(Alloc, &Root), EFI_SUCCESS);
  EXPECT_EQ(Root, Host->RootHandle(1));
  EXPECT_EQ(Alloc->GetNextRootBridge(Alloc, &Root), EFI_NOT_FOUND);
  EXPECT_EQ(Io->ParentHandle, Host->HostHandle());

  Root = Host->RootHandle(1);
  VOID *Buses = nullptr;
  // The call allocates the descriptor list, and the caller frees it, as done below once the bus
  // numbers are set.
  ASSERT_EQ(Alloc->StartBusEnumeration(Alloc, Root, &Buses), EFI_SUCCESS);
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
  std::memcpy(&D, Buses, sizeof(D));
  EXPECT_EQ(D.Desc, ACPI_ADDRESS_SPACE_DESCRIPTOR);
  EXPECT_EQ(D.ResType, ACPI_ADDRESS_SPACE_TYPE_BUS);
  // The unary plus makes a temporary copy, because the test macro binds its arguments by reference
  // and a packed descriptor field cannot be bound that way.
  EXPECT_EQ(+D.AddrRangeMin, 0x40u);
  EXPECT_EQ(+D.AddrLen, 0x40u);
  EXPECT_EQ(static_cast<UINT8 *>(Buses)[sizeof(D)], ACPI_END_TAG_DESCRIPTOR);
  // Length and end must agree: three buses from 0x40 end at 0x42.
  D.AddrLen = 3;
  D.AddrRangeMax = 0x42;
  std::memcpy(Buses, &D, sizeof(D));
  EXPECT_EQ(Alloc->SetBusNumbers(Alloc, Root, Buses), EFI_SUCCESS);
  EXPECT_EQ(*Host->BusNumbers(1), std::make_pair(uint64_t{0x40}, uint64_t{3}));
  EXPECT_EQ(Bs->FreePool(Buses), EFI_SUCCESS);

  // Two windows: 32-bit memory (1 MiB aligned) and I/O.
  std::vector<uint8_t> List(2 * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + 2, 0);
  // In a request AddrRangeMax holds the alignment minus one, not an end address: 0xFFFFF asks for
  // 1 MiB. AddrLen asks for 2 MiB. The length field 0x2B is the 46-byte descriptor without its
  // three leading tag and length bytes.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Mem{ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, 0, 0x0C, 0, 32, 0, 0xFFFFF, 0, 0x200000};
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Port{ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, 1, 0x0C, 0, 16, 0, 0xFFF, 0, 0x100};
  std::memcpy(List.data(), &Mem, sizeof(Mem));
  std::memcpy(List.data() + sizeof(Mem), &Port, sizeof(Port));
  // The end tag takes two bytes, and the second, its checksum, stays zero. That is the extra 2 in
  // the list size.
  List[2 * sizeof(Mem)] = ACPI_END_TAG_DESCRIPTOR;

  VOID *Resources = nullptr;
  auto *Io1 = Host->RootBridgeIo(1);
  EXPECT_EQ(Io1->Configuration(Io1, &Resources), EFI_NOT_AVAILABLE_YET);
  // Refuses just one submission, so the same list fails first and then passes.
  Host->RefuseSubmissions(1);
  EXPECT_EQ(Alloc->SubmitResources(Alloc, Root, List.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Alloc->SubmitResources(Alloc, Root, List.data()), EFI_SUCCESS);
  EXPECT_EQ(Alloc->NotifyPhase(Alloc, EfiPciHostBridgeAllocateResources), EFI_SUCCESS);
  ASSERT_EQ(Io1->Configuration(Io1, &Resources), EFI_SUCCESS);
  const auto *Out = static_cast<const uint8_t *>(Resources);
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR First, Second;
  std::memcpy(&First, Out, sizeof(First));
  std::memcpy(&Second, Out + sizeof(First), sizeof(Second));
  EXPECT_EQ(First.ResType, ACPI_ADDRESS_SPACE_TYPE_MEM);
  EXPECT_NE(+First.AddrRangeMin, 0u);
  // The low 20 bits are clear, which proves the 1 MiB alignment asked for. The I/O window is
  // checked the same way with 12 bits, for 4 KiB.
  EXPECT_EQ(+First.AddrRangeMin & 0xFFFFF, 0u);
  EXPECT_GE(+First.AddrLen, 0x200000u);
  EXPECT_EQ(Second.ResType, ACPI_ADDRESS_SPACE_TYPE_IO);
  EXPECT_NE(+Second.AddrRangeMin, 0u);
  EXPECT_EQ(+Second.AddrRangeMin & 0xFFF, 0u);
  EXPECT_EQ(Out[2 * sizeof(First)], ACPI_END_TAG_DESCRIPTOR);

  // The log includes calls that failed, such as the early Configuration and the refused
  // submission, but not GetNextRootBridge. NotifyPhase 4 is the allocate-resources phase.
  const std::vector<std::string> Expected = {"StartBusEnumeration 1", "SetBusNumbers 1", "Configuration 1",
                                             "SubmitResources 1", "SubmitResources 1", "NotifyPhase 4",
                                             "Configuration 1"};
  EXPECT_EQ(Host->Calls(), Expected);
}

// A submission that does not fit the apertures is refused, and the refusal
// is left for the board in QelOutOfRes; the next one that fits is taken.
TEST_P(PciHostBridgeTest, RefusesWhatDoesNotFitAndRecordsIt)
{
  Dxe::VariableStore Variables;
  TheCore->Attach(Variables);
  // The host leaves its refusal record through these runtime services, and the test later reads it
  // straight from the attached store.
  Host->UseVariables(TheCore->SystemTable()->RuntimeServices);
  Host->SetOutOfResHookData(0x1122334455667788ULL);
  auto *Alloc = Host->ResourceAllocation();
  EFI_HANDLE Root = Host->RootHandle(1);  // 32-bit memory C0000000-DFFFFFFF, I/O 1000-FFFF

  // Packs the windows back to back and closes them with the two-byte end tag. The list is gone
  // when the lambda returns, so later checks depend on what the host kept.
  auto Submit = [&](std::vector<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> Windows) {
    std::vector<uint8_t> List(Windows.size() * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + 2, 0);
    std::memcpy(List.data(), Windows.data(), Windows.size() * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR));
    List[Windows.size() * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)] = ACPI_END_TAG_DESCRIPTOR;
    return Alloc->SubmitResources(Alloc, Root, List.data());
  };
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Port{ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, 1, 0x0C, 0, 16, 0, 0xFFF, 0, 0x1000};
  // 0x30000000 is 768 MiB, while the memory aperture holds 0x20000000, or 512 MiB. Small keeps the
  // 256 MiB alignment but asks for only 256 MiB, so it fits.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Big{ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, 0, 0x0C, 1, 32, 0, 0xFFFFFFF, 0, 0x30000000};
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Small = Big;
  Small.AddrLen = 0x10000000;
  struct Case {
    const char *Name;
    std::vector<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> Windows;
    EFI_STATUS Expected;
  } Cases[] = {
      {"longer than the aperture", {Port, Big}, EFI_OUT_OF_RESOURCES},
      {"I/O beyond 64 KB", {EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR{ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, 1, 0x0C, 0, 16, 0, 0xFFF, 0, 0x10000}}, EFI_OUT_OF_RESOURCES},
      {"64-bit above 4 GB", {EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR{ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, 0, 0x0C, 1, 64, 0, 0xFFFFF, 0, 0x100000}}, EFI_SUCCESS},
      {"fits", {Port, Small}, EFI_SUCCESS},
  };
  // The order of the cases matters below: the I/O case is the last refusal and so owns the record,
  // and the last case leaves the two-window submission that the proposal is built from.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Submit(C.Windows), C.Expected);
  }
  EXPECT_EQ(Host->Refusals(), 2u);
  // Submissions counts refused lists too, while Submitted holds the windows of the last accepted
  // one.
  ASSERT_EQ(Host->Submissions(1).size(), 4u);
  EXPECT_EQ(Host->Submitted(1).size(), 2u);

  // The record names the last window that did not fit (the I/O one).
  static EFI_GUID Guid = {0xF26DEC72, 0x19CF, 0x4E26, {0xB1, 0xAD, 0x0F, 0x6A, 0xEF, 0x4F, 0x1D, 0x47}};
  uint8_t Record[64] = {};
  UINTN Size = sizeof(Record);
  UINT32 Attributes = 0;
  ASSERT_EQ(Variables.GetVariable(u"QelOutOfRes", &Guid, &Attributes, &Size, Record), EFI_SUCCESS);
  // The 46-byte descriptor followed by eight bytes of hook data. The buffer is larger, so the
  // returned size is the real one.
  EXPECT_EQ(Size, 54u);
  // Boot-service access alone: the record is neither non-volatile nor visible at runtime.
  EXPECT_EQ(Attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Named;
  std::memcpy(&Named, Record, sizeof(Named));
  EXPECT_EQ(Named.Desc, ACPI_ADDRESS_SPACE_DESCRIPTOR);
  EXPECT_EQ(Named.ResType, ACPI_ADDRESS_SPACE_TYPE_IO);
  EXPECT_EQ(+Named.AddrLen, 0x10000u);
  uint64_t HookData = 0;
  std::memcpy(&HookData, Record + 46, 8);
  EXPECT_EQ(HookData, 0x1122334455667788ULL);

  // The proposal for the accepted submission holds both windows, placed.
  VOID *Proposed = nullptr;
  ASSERT_EQ(Alloc->GetProposedResources(Alloc, Root, &Proposed), EFI_SUCCESS);
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR P[2];
  std::memcpy(P, Proposed, sizeof(P));
  // Each window lands at the base of its aperture, since 0x1000 is already 4 KiB aligned and
  // 0xC0000000 is already 256 MiB aligned.
  EXPECT_EQ(+P[0].AddrRangeMin, 0x1000u);
  EXPECT_EQ(+P[1].AddrRangeMin, 0xC0000000u);
  EXPECT_EQ(+P[1].AddrLen, 0x10000000u);
  EXPECT_EQ(static_cast<uint8_t *>(Proposed)[sizeof(P)], ACPI_END_TAG_DESCRIPTOR);
  Bs->FreePool(Proposed);
}

// Runs each parameterised test twice, and the lambda gives the runs readable suffixes.
INSTANTIATE_TEST_SUITE_P(Mechanisms, PciHostBridgeTest,
                         ::testing::Values(PciHostBridge::ConfigMechanism::Ecam, PciHostBridge::ConfigMechanism::Ports),
                         [](const auto &Info) {
                           return Info.param == PciHostBridge::ConfigMechanism::Ecam ? "Ecam" : "Ports";
                         });

TEST(S3SaveStateRecorder, RecordsEntries)
{
  Board::S3SaveStateRecorder S3;
  EFI_S3_SAVE_STATE_PROTOCOL *P = S3.Protocol();
  UINT32 Value = 0xC0000000;
  UINT16 Data = 0x0007, Mask = 0xFFF8;
  // Write is variadic, so the arguments must have exactly the types the recorder reads back. Hence
  // the explicit UINT64 and UINTN: a plain integer literal would be passed as an int.
  ASSERT_EQ(P->Write(P, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32,
                     UINT64{EFI_PCI_ADDRESS(1, 0, 0, 0x10)}, UINTN{1}, &Value),
            EFI_SUCCESS);
  ASSERT_EQ(P->Write(P, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, EfiBootScriptWidthUint16,
                     UINT64{EFI_PCI_ADDRESS(1, 0, 0, 0x04)}, &Data, &Mask),
            EFI_SUCCESS);
  ASSERT_EQ(P->Write(P, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN{100}), EFI_SUCCESS);
  const auto &E = S3.Entries();
  ASSERT_EQ(E.size(), 3u);
  EXPECT_EQ(E[0].OpCode, static_cast<UINTN>(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE));
  EXPECT_EQ(E[0].Width, static_cast<UINTN>(EfiBootScriptWidthUint32));
  EXPECT_EQ(E[0].Address, EFI_PCI_ADDRESS(1, 0, 0, 0x10));
  EXPECT_EQ(E[0].Data, (std::vector<uint8_t>{0, 0, 0, 0xC0}));
  // Data and mask are stored one after the other, each two bytes, low byte first: 0x0007 gives 07
  // 00 and 0xFFF8 gives F8 FF.
  EXPECT_EQ(E[1].Data, (std::vector<uint8_t>{0x07, 0x00, 0xF8, 0xFF}));
  EXPECT_EQ(E[2].OpCode, static_cast<UINTN>(EFI_BOOT_SCRIPT_STALL_OPCODE));
  // A stall has no address or data, and its duration is kept in Count.
  EXPECT_EQ(E[2].Count, 100u);
}

}  // namespace
