// Register access through the interface: routing by node or socket, the
// legacy-region pair, the refusal of arguments outside the machine's
// tables, and accesses from every processor at once.
#include "MemoryRasFixture.h"

#include <atomic>

namespace MemoryRasTest {
namespace {

using RegisterAccess = MemoryRasFixture;

constexpr uint32_t SocketBoxRegister = 0x01004040;  // box 01h
constexpr uint32_t NodeBoxRegister = 0x0B0040B0;    // box 0Bh
constexpr uint32_t ChannelRegister = 0x0C014138;    // box 0Ch, plain storage
constexpr uint32_t ControllerRegister = 0x0D004010; // box 0Dh

TEST_F(RegisterAccess, MemoryBoxesGoByNodeAndTheOthersBySocket)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  for (uint8_t Socket = 0; Socket < 4; Socket++) {
    Csr().Poke(Socket, 0, SocketBoxRegister, 0x1000 + Socket);
  }
  for (uint8_t Node = 0; Node < 8; Node++) {
    Csr().Poke(Node, 0xFF, NodeBoxRegister, 0x2000 + Node);
    Csr().Poke(Node, 2, ChannelRegister, 0x30 + Node);
    Csr().Poke(Node, 0, ControllerRegister, 0x4000 + Node);
  }
  struct Case {
    const char *What;
    uint8_t First, Instance;
    uint32_t CsrId, Want;
  } Cases[] = {
      {"box 0Bh, node 3", 3, 0xFF, NodeBoxRegister, 0x2003},
      {"box 0Ch, node 3", 3, 2, ChannelRegister, 0x33},
      {"box 0Dh, node 7", 7, 0, ControllerRegister, 0x4007},
      {"box 01h, socket 1", 1, 0, SocketBoxRegister, 0x1001},
      {"box 01h, socket 3 (not node 3's socket)", 3, 0, SocketBoxRegister, 0x1003},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(Ras->ReadCsr(C.First, C.Instance, C.CsrId), C.Want);
    Ras->WriteCsr(C.First, C.Instance, C.CsrId, 0xC0DE0000 | C.Want);
    auto Log = Csr().WriteLog();
    ASSERT_FALSE(Log.empty());
    EXPECT_EQ(Log.back().Where.Index, C.First);
    EXPECT_EQ(Log.back().Where.Node, CsrIdIsNodeBox(C.CsrId) != 0);
    EXPECT_EQ(Ras->ReadCsr(C.First, C.Instance, C.CsrId), 0xC0DE0000 | C.Want);
  }
  EXPECT_EQ(Ras->GetCsrAddress(1, 0, SocketBoxRegister), Board::CsrAccessStandIn::CsrAddress(1, 0, SocketBoxRegister));
}

TEST_F(RegisterAccess, LegacyRegionHasOneSaveArea)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  Csr().Poke(0, 0, CSR_LEGACY_REGION_PAM0, 0x11111110);
  Csr().Poke(0, 0, CSR_LEGACY_REGION_PAM1, 0x00111111);
  Csr().Poke(1, 0, CSR_LEGACY_REGION_PAM0, 0x22222220);

  // Restore while closed: nothing happens.
  Csr().ClearWriteLog();
  EXPECT_EQ(Ras->RestoreLegacyRegion(0), EFI_SUCCESS);
  EXPECT_TRUE(Csr().WriteLog().empty());

  EXPECT_EQ(Ras->OpenLegacyRegion(0), EFI_SUCCESS);
  EXPECT_EQ(Csr().Peek(0, 0, CSR_LEGACY_REGION_PAM0), 0x33333330u);
  EXPECT_EQ(Csr().Peek(0, 0, CSR_LEGACY_REGION_PAM1), 0x00333333u);

  // A second open, of any socket, changes nothing and keeps the first pair.
  Csr().ClearWriteLog();
  EXPECT_EQ(Ras->OpenLegacyRegion(1), EFI_SUCCESS);
  EXPECT_EQ(Ras->OpenLegacyRegion(0), EFI_SUCCESS);
  EXPECT_TRUE(Csr().WriteLog().empty());
  EXPECT_EQ(Csr().Peek(1, 0, CSR_LEGACY_REGION_PAM0), 0x22222220u);

  EXPECT_EQ(Ras->RestoreLegacyRegion(0), EFI_SUCCESS);
  EXPECT_EQ(Csr().Peek(0, 0, CSR_LEGACY_REGION_PAM0), 0x11111110u);
  EXPECT_EQ(Csr().Peek(0, 0, CSR_LEGACY_REGION_PAM1), 0x00111111u);
  Csr().ClearWriteLog();
  EXPECT_EQ(Ras->RestoreLegacyRegion(0), EFI_SUCCESS);
  EXPECT_TRUE(Csr().WriteLog().empty());
}

// Arguments come from another driver: a node, socket, channel or rank past
// the machine's tables is refused before it indexes a table or shifts a
// mask, and reaches no register.
TEST_F(RegisterAccess, RefusesArgumentsOutsideTheMachine)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  Controllers->SetSmiTrigger(nullptr);
  Overflow(0, 0, 0, 0);
  Csr().ClearWriteLog();
  uint64_t ReadsBefore = Csr().ReadCount();
  UINT8 Present = 0xEE;
  UINT8 Handled = 0xEE;
  UINT32 Value = 1;
  struct Case {
    const char *What;
    EFI_STATUS Got;
  } Cases[] = {
      {"IsNodePresent node 8", Ras->IsNodePresent(8, &Present)},
      {"GetNodePresence node 255", Ras->GetNodePresence(255, &Present)},
      {"GetNodePresence no output", Ras->GetNodePresence(0, nullptr)},
      {"ClearRankOverflow node 8", Ras->ClearRankOverflow(8, 0, &Handled)},
      {"ClearRankOverflow node 40", Ras->ClearRankOverflow(40, 0, &Handled)},
      {"ClearRankOverflow no output", Ras->ClearRankOverflow(0, 0, nullptr)},
      {"ScanCorrectedErrors no output", Ras->ScanCorrectedErrors(nullptr)},
      {"OpenLegacyRegion socket 4", Ras->OpenLegacyRegion(4)},
      {"RestoreLegacyRegion socket 200", Ras->RestoreLegacyRegion(200)},
      {"UpdateRasEventMask node 8", UpdateRasEventMask(8, RAS_EVENT_MASK_SET, &Value)},
      {"UpdateRasEventMask node 32", UpdateRasEventMask(32, RAS_EVENT_MASK_SET, &Value)},
      {"UpdateRasEventMask no value", UpdateRasEventMask(0, RAS_EVENT_MASK_GET, nullptr)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(C.Got, EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Present, 0xEE);
  EXPECT_EQ(Handled, 0);
  EXPECT_EQ(Ras->GetPendingNodeMask(nullptr), 0u);

  // Slots whose result is a value: all ones, no access.
  EXPECT_EQ(Ras->ReadCsr(8, 0, ChannelRegister), 0xFFFFFFFFu);
  EXPECT_EQ(Ras->ReadCsr(4, 0, SocketBoxRegister), 0xFFFFFFFFu);
  Ras->WriteCsr(8, 0xFF, NodeBoxRegister, 1);
  Ras->WriteCsr(4, 0, SocketBoxRegister, 1);
  EXPECT_EQ(Ras->GetCsrAddress(4, 0, SocketBoxRegister), 0u);
  UINT8 Channel = 0, Dimm = 0, Rank = 0;
  EXPECT_EQ(Ras->GetLastErrorLocation(8, &Channel, &Dimm, &Rank), 0xFF);
  EXPECT_EQ(Channel, 0xFF);
  EXPECT_EQ(Dimm, 0xFF);
  EXPECT_EQ(Rank, 0xFF);

  // The internal per-rank steps bound channel and rank the same way.
  EXPECT_FALSE(CheckRankOverflow(0, 4, 0));
  EXPECT_FALSE(CheckRankOverflow(0, 0, 8));
  EXPECT_FALSE(CheckRankOverflow(8, 0, 0));
  ResetRankErrorCounter(0, 0, 8);
  RecordErrorLocation(0, 4, 0);
  RecordErrorLocation(9, 0, 0);
  EXPECT_EQ(Csr().ReadCount(), ReadsBefore);
  EXPECT_TRUE(Csr().WriteLog().empty());
  // The pending overflow is untouched.
  EXPECT_EQ(Controllers->OverflowBits(0, 0), 1);
}

// Bank passes translate and read registers on several processors at once.
TEST_F(RegisterAccess, EveryProcessorAtOnce)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  constexpr int Rounds = 100;
  std::atomic<int> Wrong{0};
  const uint32_t Count = M.Cpus.Count();
  M.Core.RunInSmm([&] {
    for (uint32_t Cpu = 0; Cpu < Count; Cpu++) {
      M.Cpus.Start(Cpu, [&, Cpu] {
        uint8_t Node = static_cast<uint8_t>(Cpu % 4);
        uint8_t Rank = static_cast<uint8_t>(Cpu / 4);
        uint32_t Id = DeviceTagCsr(Rank);
        for (int Round = 0; Round < Rounds; Round++) {
          Ras->WriteCsr(Node, 1, Id, static_cast<uint32_t>(Round));
          if (Ras->ReadCsr(Node, 1, Id) != static_cast<uint32_t>(Round)) {
            Wrong++;
          }
          UINT8 Present = 0;
          if (Ras->IsNodePresent(Node, &Present) != EFI_SUCCESS || Present != 1) {
            Wrong++;
          }
        }
      });
    }
    M.Cpus.WaitAll();
  });
  EXPECT_EQ(Wrong.load(), 0);
}

}  // namespace
}  // namespace MemoryRasTest
