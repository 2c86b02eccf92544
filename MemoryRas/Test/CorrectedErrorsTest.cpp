// Correctable-error overflows end to end: the memory controller counts
// injected errors, overflows and raises an SMI; the error handler's part
// (the fixture's root handler) scans, offers the node to the event slots
// and takes the failing location; the overflow is cleared, the counter
// reset and the socket's signal re-armed for the next one.
#include "MemoryRasFixture.h"

namespace MemoryRasTest {
namespace {

struct OverflowCase {
  const char *What;
  unsigned DimmsPerChannel;
  bool Lockstep;
  bool X4;
  bool FourChannels;
  uint8_t Node, Channel, Rank, Device;
  UINT8 WantChannel, WantDimm, WantRank;
};

void PrintTo(const OverflowCase &Case, std::ostream *Out) { *Out << Case.What; }

class OverflowScenario : public MemoryRasFixture, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(OverflowScenario, IsFoundClearedReArmedAndLocated)
{
  const OverflowCase &C = GetParam();
  ASSERT_EQ(Start(MakeBoard(C.DimmsPerChannel, C.Lockstep, C.X4, C.FourChannels)), EFI_SUCCESS);
  ASSERT_NE(Ras, nullptr);
  const uint8_t Socket = C.Node / 2;

  for (int Round = 0; Round < 2; Round++) {
    SCOPED_TRACE(Round == 0 ? "first overflow" : "after re-arming");
    Served.clear();
    Overflow(C.Node, C.Channel, C.Rank, C.Device);
    ASSERT_EQ(Served.size(), 1u);
    EXPECT_EQ(Served[0].OverflowNodes, 1u << C.Node);
    ASSERT_EQ(Served[0].Handled.size(), 1u);
    const HandledEvent &E = Served[0].Handled[0];
    EXPECT_EQ(E.Node, C.Node);
    EXPECT_EQ(E.Channel, C.WantChannel);
    EXPECT_EQ(E.Dimm, C.WantDimm);
    EXPECT_EQ(E.Rank, C.WantRank);

    EXPECT_EQ(Controllers->OverflowBits(C.Node, C.Channel), 0);
    EXPECT_EQ(Controllers->ErrorCount(C.Node, C.Channel, C.Rank), 0);
    EXPECT_FALSE(Controllers->CounterFlag(C.Node, C.Channel, C.Rank));
    EXPECT_EQ(Controllers->OverflowSignal(Socket), OVERFLOW_SIGNAL_ARMED);
    // The device tag byte keeps the failing device; nothing enabled tagging.
    EXPECT_EQ(Controllers->DeviceTag(C.Node, C.Channel, C.Rank), C.Device);
  }
}

const OverflowCase OverflowCases[] = {
    {"OneDimmRank1", 1, false, false, false, 0, 1, 1, 3, 1, 0, 1},
    {"OneDimmNode3", 1, false, false, false, 3, 0, 0, 3, 0, 0, 0},
    {"TwoDimmsRank5", 2, false, false, false, 1, 1, 5, 3, 1, 1, 1},
    {"ThreeDimmsRank5", 3, false, false, false, 2, 0, 5, 3, 0, 1, 1},
    {"ThreeDimmsRank6", 3, false, false, false, 2, 0, 6, 3, 0, 2, 0},
    {"ThreeDimmsRank7", 3, false, false, false, 0, 1, 7, 3, 1, 2, 1},
    {"LockstepX4Device17StaysOnChannel0", 1, true, true, false, 0, 0, 0, 17, 0, 0, 0},
    {"LockstepX4Device18IsOnChannel1", 1, true, true, false, 0, 0, 0, 18, 1, 0, 0},
    {"LockstepX8Device8StaysOnChannel0", 1, true, false, false, 2, 0, 1, 8, 0, 0, 1},
    {"LockstepX8Device9IsOnChannel1", 1, true, false, false, 2, 0, 1, 9, 1, 0, 1},
    {"LockstepPartnerOfChannel1IsChannel0", 1, true, true, false, 1, 1, 0, 30, 0, 0, 0},
    {"LockstepPartnerOfChannel3IsChannel2", 1, true, true, true, 0, 3, 1, 30, 2, 0, 1},
    {"LockstepThreeDimmsRank7", 3, true, true, false, 0, 0, 7, 20, 1, 2, 1},
};
INSTANTIATE_TEST_SUITE_P(CorrectedErrors, OverflowScenario, ::testing::ValuesIn(OverflowCases),
                         [](const ::testing::TestParamInfo<OverflowCase> &Info) {
                           return std::string(Info.param.What);
                         });

// Two ranks of one node overflow before the SMI is served: each event
// takes one rank, the lowest channel and rank first.  Whether the second
// one gets its own SMI depends on the part re-asserting the signal.
using CorrectedErrors = MemoryRasFixture;

class TwoRanks : public MemoryRasFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoRanks, NeedTwoEvents)
{
  const bool Reassert = GetParam();
  StartOptions Options;
  Options.ReassertWhilePending = Reassert;
  ASSERT_EQ(Start(MakeBoard(2), Options), EFI_SUCCESS);
  Controllers->SetSmiTrigger(nullptr);
  Overflow(1, 1, 4, 0);
  Overflow(1, 0, 5, 0);
  Controllers->SetSmiTrigger([this] { RaiseSmi(); });
  RaiseSmi();

  // Every event handled, over however many SMIs the signal raised.
  std::vector<HandledEvent> Handled;
  for (const ServedSmi &Smi : Served) {
    EXPECT_LE(Smi.Handled.size(), 1u) << "one event took more than one rank";
    Handled.insert(Handled.end(), Smi.Handled.begin(), Smi.Handled.end());
  }
  ASSERT_EQ(Handled.size(), Reassert ? 2u : 1u);
  EXPECT_EQ(Served[0].OverflowNodes, 1u << 1);
  EXPECT_EQ(Handled[0].Channel, 0);
  EXPECT_EQ(Handled[0].Dimm, 1);
  EXPECT_EQ(Handled[0].Rank, 1);
  if (Reassert) {
    EXPECT_EQ(Handled[1].Channel, 1);
    EXPECT_EQ(Handled[1].Dimm, 1);
    EXPECT_EQ(Handled[1].Rank, 0);
    EXPECT_EQ(Controllers->OverflowBits(1, 1), 0);
    return;
  }
  // The second rank waits; the slot still finds it when offered the node.
  EXPECT_EQ(Controllers->OverflowBits(1, 1), 1u << 4);
  UINT8 Taken = 0;
  UINT8 Channel = 0, Dimm = 0, Rank = 0;
  M.Core.RunInSmm([&] { Ras->ClearRankOverflow(1, MEMORY_RAS_EVENT_OVERFLOW, &Taken); });
  EXPECT_EQ(Taken, 1);
  Ras->GetLastErrorLocation(1, &Channel, &Dimm, &Rank);
  EXPECT_EQ(Channel, 1);
  EXPECT_EQ(Controllers->OverflowBits(1, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(CorrectedErrors, TwoRanks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return std::string(Info.param ? "SignalReasserts" : "SignalFiresOncePerArming");
                         });

TEST_F(CorrectedErrors, ScanReportsNothingForASocketWhoseSignalIsNotArmed)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  // Socket 1 not armed: its overflow raises no SMI and the scan skips it;
  // socket 0's overflow is found.
  Csr().Poke(1, 0, CSR_CORRECTED_OVERFLOW_SIGNAL, 0);
  Overflow(2, 0, 0, 0);
  EXPECT_TRUE(Served.empty());
  // A signal that is set but not armed does not count either.
  Csr().Poke(1, 0, CSR_CORRECTED_OVERFLOW_SIGNAL, OVERFLOW_SIGNAL_ACTIVE);
  Overflow(0, 1, 2, 0);
  ASSERT_EQ(Served.size(), 1u);
  EXPECT_EQ(Served[0].OverflowNodes, 1u << 0);
  EXPECT_EQ(Controllers->OverflowBits(2, 0), 1);
  EXPECT_EQ(Controllers->OverflowSignal(1), uint32_t{OVERFLOW_SIGNAL_ACTIVE});
}

TEST_F(CorrectedErrors, ClearRankOverflowTakesNoPendingEvent)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  Controllers->SetSmiTrigger(nullptr);
  Overflow(0, 0, 1, 0);
  UINT8 Handled = 0xEE;
  EXPECT_EQ(Ras->ClearRankOverflow(0, MEMORY_RAS_EVENT_PENDING, &Handled), EFI_SUCCESS);
  EXPECT_EQ(Handled, 0);
  EXPECT_EQ(Controllers->OverflowBits(0, 0), 1u << 1);
  // A node with nothing overflowed is not taken either.
  EXPECT_EQ(Ras->ClearRankOverflow(1, MEMORY_RAS_EVENT_OVERFLOW, &Handled), EFI_SUCCESS);
  EXPECT_EQ(Handled, 0);
}

TEST_F(CorrectedErrors, PendingNodeMask)
{
  ASSERT_EQ(Start(MakeBoard(1)), EFI_SUCCESS);
  UINT32 Mask = 0xEE;
  EXPECT_EQ(Ras->GetPendingNodeMask(&Mask), 0u);
  EXPECT_EQ(Mask, 0u);
  UINT32 Value = 1;
  EXPECT_EQ(UpdateRasEventMask(3, RAS_EVENT_MASK_SET, &Value), EFI_SUCCESS);
  EXPECT_EQ(UpdateRasEventMask(7, RAS_EVENT_MASK_SET, &Value), EFI_SUCCESS);
  EXPECT_EQ(Ras->GetPendingNodeMask(&Mask), 0x88u);
  EXPECT_EQ(Mask, 0x88u);
  Value = 5;  // neither set nor clear
  EXPECT_EQ(UpdateRasEventMask(3, RAS_EVENT_MASK_SET, &Value), EFI_SUCCESS);
  EXPECT_EQ(Ras->GetPendingNodeMask(nullptr), 0x88u);
  Value = 0;
  EXPECT_EQ(UpdateRasEventMask(3, RAS_EVENT_MASK_SET, &Value), EFI_SUCCESS);
  EXPECT_EQ(UpdateRasEventMask(3, RAS_EVENT_MASK_GET, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0u);
  EXPECT_EQ(UpdateRasEventMask(7, RAS_EVENT_MASK_GET, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 1u);
  EXPECT_EQ(Ras->GetPendingNodeMask(&Mask), 0x80u);
}

}  // namespace
}  // namespace MemoryRasTest
