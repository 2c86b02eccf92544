// The driver's start: what it leaves in SMRAM and in the SMM database, the
// slots of its interface, the setup bytes it keeps, the memory map copy and
// its length check, and the power-state gate.
#include "MemoryRasFixture.h"

#include <Library/MemoryTopologyLib.h>

#include <cstring>

namespace MemoryRasTest {
namespace {

using StartUp = MemoryRasFixture;

// Treats SMRAM as a half-open range: the first byte may sit at SmramBase, and Address + Size may
// equal the end of SMRAM but not pass it. Both ends are compared, so an object that starts inside
// and runs out the top fails.
bool InSmram(const void *Pointer, size_t Size)
{
  auto Address = reinterpret_cast<uint64_t>(Pointer);
  return Address >= SmmTest::SmmMachine::SmramBase &&
         Address + Size <= SmmTest::SmmMachine::SmramBase + SmmTest::SmmMachine::SmramSize;
}

TEST_F(StartUp, InstallsTheInterfaceWithTheMapCopyInSmram)
{
  auto Board = MakeBoard(1);
  // Has bits set above the low 32, so the MmcfgBaseLow check below shows the truncation:
  // 0x1280000000 keeps 0x80000000 and loses the 0x12.
  Board.MmcfgBase = 0x1280000000ULL;
  Board.CpuType = 2;
  StartOptions Options;
  // Differs from the 0 expected at the end of the test, so that check can tell a setup value that
  // was ignored from one that was kept.
  Options.OpportunisticSelfRefresh = 1;
  ASSERT_EQ(Start(Board, Options), EFI_SUCCESS);
  ASSERT_NE(Ras, nullptr);

  MemoryRasPrivate *Private = gMemoryRas.Private;
  ASSERT_NE(Private, nullptr);
  EXPECT_EQ(Private->Signature, 0x4D454D52ULL);
  EXPECT_NE(Private->Handle, nullptr);
  EXPECT_EQ(Private->Interface, Ras);
  EXPECT_TRUE(InSmram(Private, sizeof(*Private)));
  EXPECT_TRUE(InSmram(Ras, sizeof(*Ras)));
  ASSERT_TRUE(InSmram(Ras->MemoryMap, sizeof(MemoryMapHob)));
  EXPECT_EQ(Ras->MmcfgBaseLow, 0x80000000u);
  EXPECT_EQ(gMemoryRas.CpuType, 2);

  // Built a second time from the same board description, so the comparison covers the whole record
  // without going through the HOB the driver read.
  MemoryMapHob Expected = PlatformFacts::BuildMemoryMapHob(Board);
  EXPECT_EQ(std::memcmp(Ras->MemoryMap, &Expected, sizeof(Expected)), 0);
  // The copy, not the HOB, is what the topology reads from now on.
  EXPECT_EQ(MemoryTopologyGetMap(), Ras->MemoryMap);
  // With memory power management off the service is not armed and the
  // self-refresh choice is not taken.
  EXPECT_FALSE(gMemoryRas.MpstArmed);
  EXPECT_EQ(gMemoryRas.OpportunisticSelfRefresh, 0);
  // MakeBoard(1) has two sockets of two controllers, which makes nodes 0 to 3 present and 4 to 7
  // absent. Both presence calls must succeed for an absent node too and report it through the
  // output byte.
  for (uint8_t Node = 0; Node < 8; Node++) {
    UINT8 Present = 0xEE;
    ASSERT_EQ(Ras->IsNodePresent(Node, &Present), EFI_SUCCESS);
    EXPECT_EQ(Present, Node < 4 ? 1 : 0) << "node " << int(Node);
    ASSERT_EQ(Ras->GetNodePresence(Node, &Present), EFI_SUCCESS);
    EXPECT_EQ(Present, Node < 4 ? 1 : 0) << "node " << int(Node);
  }
}

TEST_F(StartUp, FillsEverySlotAndLeavesTheRestZero)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  ASSERT_NE(Ras, nullptr);
  // Byte offsets of the filled 8-byte fields. A slot added to or moved in the interface needs its
  // offset changed here, since the loop demands zero everywhere else except at 0x088.
  const size_t Filled[] = {0x000, 0x0B0, 0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0E0, 0x0F0, 0x0F8, 0x100, 0x128, 0x148,
                           0x150, 0x170, 0x178, 0x190, 0x198, 0x1A0, 0x1A8, 0x1B0, 0x1B8, 0x1C0, 0x1C8};
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Ras);
  for (size_t Offset = 0; Offset < sizeof(MemoryRasProtocol); Offset += 8) {
    uint64_t Value;
    std::memcpy(&Value, Bytes + Offset, sizeof(Value));
    bool IsSlot = std::find(std::begin(Filled), std::end(Filled), Offset) != std::end(Filled);
    // MmcfgBaseLow takes only the low four bytes of this 8-byte step, so the shift by 32 leaves
    // the bytes after it. Its own value is not checked here, as it depends on the board.
    if (Offset == 0x088) {
      EXPECT_EQ(Value >> 32, 0u) << "bytes after MmcfgBaseLow";
    } else if (IsSlot) {
      EXPECT_NE(Value, 0u) << "slot at +0x" << std::hex << Offset;
    } else {
      EXPECT_EQ(Value, 0u) << "unfilled field at +0x" << std::hex << Offset;
    }
  }

  // The slots of mechanisms not in this build refuse, and an event slot
  // does not take the event.
  UINT8 Handled = 0xEE;
  // Handled is set to 0xEE before each event call, so reading 0 afterwards proves that the slot
  // wrote its answer even though it refused.
  EXPECT_EQ(Ras->SparingEvent(0, 0, &Handled), EFI_UNSUPPORTED);
  EXPECT_EQ(Handled, 0);
  Handled = 0xEE;
  EXPECT_EQ(Ras->DeviceTagEvent(0, 0, &Handled), EFI_UNSUPPORTED);
  EXPECT_EQ(Handled, 0);
  EXPECT_EQ(Ras->InitRankStates(), EFI_UNSUPPORTED);
  EXPECT_EQ(Ras->InitDeviceTagEligibility(), EFI_UNSUPPORTED);
  EXPECT_EQ(Ras->RestorePatrolScrub(0), EFI_UNSUPPORTED);
  EXPECT_EQ(Ras->SaveAndStopPatrolScrub(0), EFI_UNSUPPORTED);
  UINT8 Socket = 0, Mc = 0, Channel = 0, Dimm = 0, Rank = 0, Bank = 0, Group = 0, Extra = 0;
  UINT32 Row = 0, Column = 0;
  EXPECT_EQ(Ras->SystemAddressToDimm(0x1000, &Socket, &Mc, &Channel, &Dimm, &Rank, &Row, &Column, &Bank, &Group,
                                     &Extra),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Socket, 0xFF);
  EXPECT_EQ(Row, 0xFFFFFFFFu);
  UINT64 Address = 0;
  EXPECT_EQ(Ras->DimmToSystemAddress(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &Address), EFI_UNSUPPORTED);
  EXPECT_EQ(Address, ~0ULL);
  EXPECT_EQ(Ras->ReservedNodeHook(0), EFI_SUCCESS);
  EXPECT_EQ(Ras->ReadPciConfig(0, 0x12345678), 0u);
}

TEST_F(StartUp, WithoutSmramForTheMapCopyPublishesNothingAndKeepsNothing)
{
  // Room for the two small records, not for the map copy.
  Smm::SmramAllocator &Smram = M.Core.Smram();
  // Takes all but three of the free pages before the driver starts, so its allocations run out
  // part way through the entry.
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Smram.AllocatePages(AllocateAnyPages, Smram.FreePageCount() - 3, &Pages), EFI_SUCCESS);
  // Counted before the start, so a record that the failed entry did not give back shows up as a
  // higher count afterwards.
  uint64_t LiveBefore = Smram.LivePoolCount();
  EXPECT_EQ(Start(MakeBoard(1)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ras, nullptr);
  EXPECT_EQ(Smram.LivePoolCount(), LiveBefore);
}

// The memory map HOB comes from earlier phases: only a HOB that holds the
// whole record is copied.
TEST_F(StartUp, CopiesTheMapOnlyFromAHobThatHoldsTheWholeRecord)
{
  struct Case {
    const char *What;
    uint64_t DataSize;
    bool Copied;
  } Cases[] = {
      {"one byte short", sizeof(MemoryMapHob) - 1, false},
      {"exact", sizeof(MemoryMapHob), true},
      {"longer", sizeof(MemoryMapHob) + 200, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // The buffer is larger than any case declares (the longest adds 200 bytes, the buffer 256), so
    // even a copy that ignored HobLength would stay inside it. The 0x5A fill marks bytes that came
    // from the HOB.
    std::vector<uint8_t> Hob(sizeof(EFI_HOB_GUID_TYPE) + sizeof(MemoryMapHob) + 256, 0x5A);
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob.data());
    Header->HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    // HobLength counts the GUID header as well as the data, so the driver has to take the header
    // off before comparing with the record size.
    Header->HobLength = static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + C.DataSize);
    auto Copy = std::make_unique<MemoryMapHob>();
    std::memset(Copy.get(), 0, sizeof(MemoryMapHob));
    EFI_STATUS Status = CopyMemoryMapHob(Hob.data(), Copy.get());
    EXPECT_EQ(Status, C.Copied ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE);
    // The last byte is the one a HOB one byte short lacks. It turns 0x5A only after a full copy,
    // and stays 0 from the memset when the HOB is refused.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(Copy.get())[sizeof(MemoryMapHob) - 1], C.Copied ? 0x5A : 0);
  }
  std::vector<uint8_t> HeaderOnly(sizeof(EFI_HOB_GUID_TYPE), 0);
  // A length of 4 is smaller than the header itself. Subtracting the header size from it without a
  // check would wrap to a huge data size and pass for a whole record.
  reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(HeaderOnly.data())->HobLength = 4;
  MemoryMapHob Copy{};
  EXPECT_EQ(CopyMemoryMapHob(HeaderOnly.data(), &Copy), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(CopyMemoryMapHob(nullptr, &Copy), EFI_NOT_FOUND);
}

TEST_F(StartUp, AShortHobLeavesNoNodeEnabled)
{
  StartOptions Options;
  Options.HobDataSize = sizeof(MemoryMapHob) - 8;
  // Asks for power management, so the unarmed result at the end comes from the missing nodes and
  // not from the setup choice.
  Options.MemoryPowerManagement = 1;
  ASSERT_EQ(Start(MakeBoard(1), Options), EFI_SUCCESS);
  ASSERT_NE(Ras, nullptr);
  UINT8 Present = 0xEE;
  ASSERT_EQ(Ras->IsNodePresent(0, &Present), EFI_SUCCESS);
  EXPECT_EQ(Present, 0);
  MemoryMapHob Zero{};
  EXPECT_EQ(std::memcmp(Ras->MemoryMap, &Zero, sizeof(Zero)), 0);
  // No node, so nothing to arm.
  EXPECT_FALSE(gMemoryRas.MpstArmed);
}

struct GateCase {
  const char *What;
  bool WriteSetup;
  uint8_t MemoryPowerManagement;
  uint8_t LockedSockets;  // bit s: socket s has its power states locked out
  uint8_t ArmedNodes;     // nodes whose control register gets bits 3:0
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the structure.
void PrintTo(const GateCase &Case, std::ostream *Out) { *Out << Case.What; }

class PowerStateGate : public MemoryRasFixture, public ::testing::WithParamInterface<GateCase> {};

TEST_P(PowerStateGate, ArmsTheNodesWhoseSocketAllowsIt)
{
  const GateCase &C = GetParam();
  for (uint8_t Socket = 0; Socket < 4; Socket++) {
    // The capability is poked before Start because the driver's entry reads it there. Bit s of
    // LockedSockets picks the socket: 0x2 locks socket 1 alone.
    Csr().Poke(Socket, 0, CSR_MPST_CAPABILITY, (C.LockedSockets >> Socket) & 1 ? MPST_CAPABILITY_LOCKED : 0);
  }
  for (uint8_t Node = 0; Node < 8; Node++) {
    // Starts with bits outside 3:0 set, so arming must keep them: 0x30 becomes 0x3F, and a plain
    // write of 0x0F would fail.
    Csr().Poke(Node, CSR_BOX_INSTANCE_NODE, CSR_MPST_NODE_CONTROL, 0x30);
  }
  StartOptions Options;
  Options.WriteSetup = C.WriteSetup;
  Options.MemoryPowerManagement = C.MemoryPowerManagement;
  Options.OpportunisticSelfRefresh = 1;
  ASSERT_EQ(Start(MakeBoard(1), Options), EFI_SUCCESS);
  EXPECT_EQ(gMemoryRas.MpstArmed, C.ArmedNodes != 0);
  // Follows the setup alone, not the locks: in EverySocketLocked nothing is armed, yet the
  // self-refresh choice is still taken as 1.
  EXPECT_EQ(gMemoryRas.OpportunisticSelfRefresh, C.MemoryPowerManagement ? 1 : 0);
  for (uint8_t Node = 0; Node < 8; Node++) {
    EXPECT_EQ(Csr().Peek(Node, CSR_BOX_INSTANCE_NODE, CSR_MPST_NODE_CONTROL),
              (C.ArmedNodes >> Node) & 1 ? 0x3Fu : 0x30u)
        << "node " << int(Node);
  }
  // The pokes above do not count as writes here, so any entry in the log comes from the driver.
  if (C.MemoryPowerManagement == 0) {
    EXPECT_TRUE(Csr().WriteLog().empty()) << "a register was written at start";
  }
}

// Node n belongs to socket n / 2, so locking socket 1 removes nodes 2 and 3 and turns 0x0F into
// 0x03. Nodes 4 to 7 are absent from the board and stay unarmed in every case.
const GateCase GateCases[] = {
    {"SetupOff", true, 0, 0, 0},
    {"NoSetupRecord", false, 0, 0, 0},
    {"NothingLocked", true, 1, 0, 0x0F},
    {"Socket1Locked", true, 1, 0x2, 0x03},
    {"EverySocketLocked", true, 1, 0x3, 0},
};
// The case name becomes part of the test name, so What may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(StartUp, PowerStateGate, ::testing::ValuesIn(GateCases),
                         [](const ::testing::TestParamInfo<GateCase> &Info) { return std::string(Info.param.What); });

}  // namespace
}  // namespace MemoryRasTest
