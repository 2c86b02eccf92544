// The correctable-error machinery: counters with write-1-to-clear flags,
// the rank overflow bits, the socket's signal and its re-assertion, the
// device tag bytes and the SMI raised on an armed overflow.
#include "MemoryControllerModel.h"

#include <Register/MemoryControllerRas.h>

#include <gtest/gtest.h>

namespace {

using Machine::CsrSpace;
using Machine::MemoryControllerModel;
using Machine::MemoryControllerOptions;

// Space is declared before Model because members are built in that order and the model's
// constructor already defines registers in it. The trigger only counts, so Smis shows how often
// the model called it.
struct Controllers {
  explicit Controllers(MemoryControllerOptions Options = {}) : Model(Space, Options)
  {
    Space.SetSocketCount(Options.Sockets);
    Model.SetSmiTrigger([this] { Smis++; });
  }
  CsrSpace Space;
  MemoryControllerModel Model;
  int Smis = 0;
};

TEST(MemoryControllerModel, CountsUpToTheThresholdThenOverflowsAndSignals)
{
  Controllers M;
  // Node 3 belongs to socket 1. Nine errors stay below the threshold of 10, so nothing but the
  // count and the tag changes.
  M.Model.SetThreshold(3, 2, 5, 10);
  M.Model.InjectCorrectedErrors(3, 2, 5, 9, 4);
  EXPECT_EQ(M.Model.ErrorCount(3, 2, 5), 9);
  EXPECT_FALSE(M.Model.CounterFlag(3, 2, 5));
  EXPECT_EQ(M.Model.OverflowBits(3, 2), 0);
  EXPECT_EQ(M.Smis, 0);

  // The tenth error meets the threshold, since reaching it is enough. The tag must now name this
  // device and no longer the 4 from the first injection.
  M.Model.InjectCorrectedErrors(3, 2, 5, 1, 0x2B);
  EXPECT_EQ(M.Model.ErrorCount(3, 2, 5), 10);
  EXPECT_TRUE(M.Model.CounterFlag(3, 2, 5));
  EXPECT_EQ(M.Model.OverflowBits(3, 2), 1u << 5);
  EXPECT_EQ(M.Model.DeviceTag(3, 2, 5) & DEVICE_TAG_DEVICE_MASK, 0x2B);
  EXPECT_EQ(M.Model.OverflowSignal(1), OVERFLOW_SIGNAL_ARMED | OVERFLOW_SIGNAL_ACTIVE);
  // Node 3's overflow must not leak into the other socket's signal.
  EXPECT_EQ(M.Model.OverflowSignal(0) & OVERFLOW_SIGNAL_ACTIVE, 0u);
  EXPECT_EQ(M.Smis, 1);
  // The odd rank's counter sits in the upper half of the pair's register.
  EXPECT_EQ(M.Space.ReadCsr(3, 2, RankErrorCounterCsr(5)), (10u << 16) | RANK_COUNTER_ODD_FLAG);
}

TEST(MemoryControllerModel, CounterSaturatesAt15Bits)
{
  Controllers M;
  // One short of the default threshold 7FFFh; the second injection goes far past it and has to
  // clamp there.
  M.Model.InjectCorrectedErrors(0, 0, 0, 0x7FFE, 1);
  M.Model.InjectCorrectedErrors(0, 0, 0, 0x100000, 1);
  EXPECT_EQ(M.Model.ErrorCount(0, 0, 0), 0x7FFF);
  // Rank 1 shares the register with rank 0, so a carry out of the saturated count would show up
  // here.
  EXPECT_EQ(M.Model.ErrorCount(0, 0, 1), 0);
  EXPECT_TRUE(M.Model.CounterFlag(0, 0, 0));
}

TEST(MemoryControllerModel, FlagsAndOverflowBitsClearOnlyByWritingOne)
{
  Controllers M;
  // Ranks 2 and 3 share one counter register, which then holds 80018001h after one error on each.
  M.Model.SetThreshold(0, 1, 2, 1);
  M.Model.SetThreshold(0, 1, 3, 1);
  M.Model.InjectCorrectedErrors(0, 1, 2, 1, 0);
  M.Model.InjectCorrectedErrors(0, 1, 3, 1, 0);
  uint32_t Id = RankErrorCounterCsr(2);
  // Counts are plain storage; bit 15 written 1 clears rank 2's flag, bit 31
  // written 0 leaves rank 3's.
  M.Space.WriteCsr(0, 1, Id, RANK_COUNTER_EVEN_FLAG | (1u << 16));
  // Writing 00018000h sets rank 2's count to 0, keeps rank 3's at 1 and clears only rank 2's flag,
  // leaving 80010000h.
  EXPECT_EQ(M.Space.ReadCsr(0, 1, Id), (1u << 16) | RANK_COUNTER_ODD_FLAG);

  M.Space.WriteCsr(0, 1, CSR_RANK_OVERFLOW, 0);
  // 0Ch is ranks 2 and 3: clearing a counter's flag does not touch the channel's overflow bits.
  EXPECT_EQ(M.Model.OverflowBits(0, 1), 0x0C);
  M.Space.WriteCsr(0, 1, CSR_RANK_OVERFLOW, 1u << 2);
  EXPECT_EQ(M.Model.OverflowBits(0, 1), 1u << 3);
}

TEST(MemoryControllerModel, DisarmedSignalStaysQuiet)
{
  MemoryControllerOptions Options;
  Options.SignalArmedAtReset = false;
  Controllers M(Options);
  M.Model.SetThreshold(2, 0, 0, 1);
  M.Model.InjectCorrectedErrors(2, 0, 0, 1, 0);
  // The overflow is still recorded for software that polls; only the signal and the SMI depend on
  // the armed bit.
  EXPECT_EQ(M.Model.OverflowBits(2, 0), 1);
  EXPECT_EQ(M.Model.OverflowSignal(1), 0u);
  EXPECT_EQ(M.Smis, 0);
}

TEST(MemoryControllerModel, ReassertionWhileOverflowBitsRemainIsASetting)
{
  for (bool Reassert : {false, true}) {
    SCOPED_TRACE(Reassert ? "re-asserting part" : "edge-only part");
    // A new machine for each setting, so the SMI counts start from 0.
    Controllers M;
    M.Model.SetReassertWhilePending(Reassert);
    M.Model.SetThreshold(1, 0, 0, 1);
    M.Model.SetThreshold(1, 0, 4, 1);
    M.Model.InjectCorrectedErrors(1, 0, 0, 1, 0);
    M.Model.InjectCorrectedErrors(1, 0, 4, 1, 0);
    // The second rank raises an SMI although the first one's signal is still active.
    EXPECT_EQ(M.Smis, 2);
    // Rank 0 handled; rank 4's overflow is still set when software re-arms.
    M.Space.WriteCsr(1, 0, CSR_RANK_OVERFLOW, 1);
    // The written value has the active bit at 0 and the armed bit at 1, the one combination that
    // lets the model look for leftover overflows on nodes 0 and 1.
    M.Space.WriteCsr(0, 0, CSR_CORRECTED_OVERFLOW_SIGNAL, OVERFLOW_SIGNAL_ARMED);
    EXPECT_EQ((M.Model.OverflowSignal(0) & OVERFLOW_SIGNAL_ACTIVE) != 0, Reassert);
    EXPECT_EQ(M.Smis, Reassert ? 3 : 2);
    // With nothing left the signal stays clear either way.
    M.Space.WriteCsr(1, 0, CSR_RANK_OVERFLOW, 1u << 4);
    M.Space.WriteCsr(0, 0, CSR_CORRECTED_OVERFLOW_SIGNAL, OVERFLOW_SIGNAL_ARMED);
    EXPECT_EQ(M.Model.OverflowSignal(0), OVERFLOW_SIGNAL_ARMED);
  }
}

TEST(MemoryControllerModel, RefusesRanksTheMachineDoesNotHave)
{
  Controllers M;
  // Each call is one past the end in a single argument: nodes run from 0 to 3, channels from 0 to
  // 3 and ranks from 0 to 7.
  EXPECT_THROW(M.Model.InjectCorrectedErrors(4, 0, 0, 1, 0), std::out_of_range);
  EXPECT_THROW(M.Model.InjectCorrectedErrors(0, 4, 0, 1, 0), std::out_of_range);
  EXPECT_THROW(M.Model.InjectCorrectedErrors(0, 0, 8, 1, 0), std::out_of_range);
}

}  // namespace
