/*
 * Keeps corrected-error counts, flags, overflow bits and signals in the CSR space itself, so
 * firmware and the model work on the same bits; the object holds only settings, the trigger and an
 * SMI count. The constructor defines the registers that the other methods later peek and poke. An
 * injection updates the rank's counter and device tag, then on overflow the channel's overflow
 * bits, then the socket's signal, and last raises the SMI. A second way to an SMI starts at
 * software's write to the signal register, which comes in through the callback set in the
 * constructor.
 */
#include "MemoryControllerModel.h"

#include <Register/MemoryControllerRas.h>

#include <stdexcept>
#include <string>

namespace Machine {

namespace {

// Two ranks share one register, the even rank in the low half and the odd one in the high half:
// rank 4 shifts by 0, rank 5 by 16. Mask and flag are already in place in the register, so a count
// is masked first and shifted afterwards.
uint32_t CountMask(uint8_t Rank) { return (Rank & 1) ? RANK_COUNTER_ODD_COUNT : RANK_COUNTER_EVEN_COUNT; }
uint32_t FlagBit(uint8_t Rank) { return (Rank & 1) ? RANK_COUNTER_ODD_FLAG : RANK_COUNTER_EVEN_FLAG; }
unsigned CountShift(uint8_t Rank) { return (Rank & 1) ? 16 : 0; }

}  // namespace

MemoryControllerModel::MemoryControllerModel(CsrSpace &Space, const MemoryControllerOptions &Options)
    : Space_(Space), Options_(Options), Reassert_(Options.ReassertWhilePending)
{
  // Cut to 15 bits so that the copy shifted up for the odd rank cannot spill: 10 gives the
  // register value 000A000Ah.
  uint32_t Threshold = Options.Threshold & RANK_COUNTER_MAX;
  for (uint8_t Socket = 0; Socket < Options.Sockets; Socket++) {
    Space_.Define(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL,
                  {Options.SignalArmedAtReset ? uint32_t{OVERFLOW_SIGNAL_ARMED} : 0u, 0xFFFFFFFFu, 0});
  }
  for (uint8_t Node = 0; Node < Options.Sockets * 2; Node++) {
    for (uint8_t Channel = 0; Channel < Channels; Channel++) {
      // Bits 7:0 only clear; the bits above are the controller's status.
      Space_.Define(Node, Channel, CSR_RANK_OVERFLOW, {0, 0, RANK_OVERFLOW_MASK});
      for (uint8_t Rank = 0; Rank < Ranks; Rank += 2) {
        Space_.Define(Node, Channel, RankErrorCounterCsr(Rank),
                      {0, RANK_COUNTER_EVEN_COUNT | RANK_COUNTER_ODD_COUNT,
                       RANK_COUNTER_EVEN_FLAG | RANK_COUNTER_ODD_FLAG});
        Space_.Define(Node, Channel, RankErrorThresholdCsr(Rank),
                      {Threshold | (Threshold << 16), RANK_COUNTER_EVEN_COUNT | RANK_COUNTER_ODD_COUNT, 0});
      }
      for (uint8_t Rank = 0; Rank < Ranks; Rank++) {
        Space_.Define(Node, Channel, DeviceTagCsr(Rank), {0, 0xFF, 0});
      }
    }
  }
  // The callback captures this, so the model must stay alive as long as the space can deliver
  // writes to this register.
  Space_.OnWrite(CSR_CORRECTED_OVERFLOW_SIGNAL,
                 [this](CsrSpace &, const CsrWriteRecord &Write) { OnSignalWrite(Write); });
}

void MemoryControllerModel::Check(uint8_t Node, uint8_t Channel, uint8_t Rank) const
{
  // Two nodes per socket: with 2 sockets, nodes 0 to 3 pass and node 4 throws.
  if (Node >= Options_.Sockets * 2 || Channel >= Channels || Rank >= Ranks) {
    throw std::out_of_range("memory controller: no rank " + std::to_string(Rank) + " on node " +
                            std::to_string(Node) + " channel " + std::to_string(Channel));
  }
}

void MemoryControllerModel::InjectCorrectedErrors(uint8_t Node, uint8_t Channel, uint8_t Rank, uint32_t Count,
                                                  uint8_t Device)
{
  Check(Node, Channel, Rank);
  uint32_t Counter = Space_.Peek(Node, Channel, RankErrorCounterCsr(Rank));
  uint32_t Threshold = (Space_.Peek(Node, Channel, RankErrorThresholdCsr(Rank)) >> CountShift(Rank)) & RANK_COUNTER_MAX;
  // Added in 64 bits so that a large Count cannot wrap before the clamp: 7FFEh + 100000h =
  // 107FFEh, which is stored as 7FFFh.
  uint64_t Total = ((Counter & CountMask(Rank)) >> CountShift(Rank)) + uint64_t{Count};
  uint32_t NewCount = Total > RANK_COUNTER_MAX ? RANK_COUNTER_MAX : static_cast<uint32_t>(Total);
  Counter = (Counter & ~CountMask(Rank)) | (NewCount << CountShift(Rank));
  // A Count of 0 never overflows, even with a threshold of 0. A rank already at its threshold
  // overflows again on each further injection.
  bool Overflow = Count != 0 && NewCount >= Threshold;
  if (Overflow) {
    Counter |= FlagBit(Rank);
  }
  Space_.Poke(Node, Channel, RankErrorCounterCsr(Rank), Counter);
  if (Count != 0) {
    uint32_t Tag = Space_.Peek(Node, Channel, DeviceTagCsr(Rank));
    // Only the device bits are replaced; the rest of the tag byte keeps what software stored
    // there.
    Space_.Poke(Node, Channel, DeviceTagCsr(Rank), (Tag & ~DEVICE_TAG_DEVICE_MASK) | (Device & DEVICE_TAG_DEVICE_MASK));
  }
  if (!Overflow) {
    return;
  }
  // The overflow bit is stored before the signal and the SMI, so a handler that runs straight from
  // the trigger already finds the rank that caused it.
  Space_.Poke(Node, Channel, CSR_RANK_OVERFLOW, Space_.Peek(Node, Channel, CSR_RANK_OVERFLOW) | (1u << Rank));
  if (RaiseSignal(static_cast<uint8_t>(Node / 2))) {
    RaiseSmi();
  }
}

void MemoryControllerModel::SetThreshold(uint8_t Node, uint8_t Channel, uint8_t Rank, uint16_t Threshold)
{
  Check(Node, Channel, Rank);
  uint32_t Value = Space_.Peek(Node, Channel, RankErrorThresholdCsr(Rank));
  Value = (Value & ~CountMask(Rank)) | ((uint32_t{Threshold} & RANK_COUNTER_MAX) << CountShift(Rank));
  Space_.Poke(Node, Channel, RankErrorThresholdCsr(Rank), Value);
}

bool MemoryControllerModel::SocketHasOverflow(uint8_t Socket) const
{
  // Socket 1 owns nodes 2 and 3; one overflow bit in one of their channels is enough.
  for (uint8_t Node = static_cast<uint8_t>(Socket * 2); Node < Socket * 2 + 2; Node++) {
    for (uint8_t Channel = 0; Channel < Channels; Channel++) {
      if ((Space_.Peek(Node, Channel, CSR_RANK_OVERFLOW) & RANK_OVERFLOW_MASK) != 0) {
        return true;
      }
    }
  }
  return false;
}

bool MemoryControllerModel::RaiseSignal(uint8_t Socket)
{
  uint32_t Signal = Space_.Peek(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL);
  // Only the armed bit counts. A signal that is already active does not hold back another SMI.
  if ((Signal & OVERFLOW_SIGNAL_ARMED) == 0) {
    return false;
  }
  Space_.Poke(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL, Signal | OVERFLOW_SIGNAL_ACTIVE);
  return true;
}

void MemoryControllerModel::RaiseSmi()
{
  // Counted even when no trigger is set, so SmisRaised works without an SMM core attached.
  Smis_++;
  if (Trigger_) {
    Trigger_();
  }
}

void MemoryControllerModel::OnSignalWrite(const CsrWriteRecord &Write)
{
  // Software has cleared the signal and left it armed: with overflow bits
  // still set the signal comes back at once when the part re-asserts.
  if (!Reassert_ || Write.Where.Node) {
    return;
  }
  uint32_t After = Write.After;
  // Goes by the value after the write: a write that disarms the signal or leaves it active does
  // not bring it back.
  if ((After & OVERFLOW_SIGNAL_ARMED) == 0 || (After & OVERFLOW_SIGNAL_ACTIVE) != 0) {
    return;
  }
  if (SocketHasOverflow(Write.Where.Index) && RaiseSignal(Write.Where.Index)) {
    RaiseSmi();
  }
}

uint16_t MemoryControllerModel::ErrorCount(uint8_t Node, uint8_t Channel, uint8_t Rank) const
{
  Check(Node, Channel, Rank);
  return static_cast<uint16_t>((Space_.Peek(Node, Channel, RankErrorCounterCsr(Rank)) & CountMask(Rank)) >>
                               CountShift(Rank));
}

bool MemoryControllerModel::CounterFlag(uint8_t Node, uint8_t Channel, uint8_t Rank) const
{
  Check(Node, Channel, Rank);
  return (Space_.Peek(Node, Channel, RankErrorCounterCsr(Rank)) & FlagBit(Rank)) != 0;
}

uint8_t MemoryControllerModel::OverflowBits(uint8_t Node, uint8_t Channel) const
{
  Check(Node, Channel, 0);
  return static_cast<uint8_t>(Space_.Peek(Node, Channel, CSR_RANK_OVERFLOW) & RANK_OVERFLOW_MASK);
}

// Takes a socket, not a node: an overflow on node 3 shows in the signal of socket 1.
uint32_t MemoryControllerModel::OverflowSignal(uint8_t Socket) const
{
  return Space_.Peek(Socket, 0, CSR_CORRECTED_OVERFLOW_SIGNAL);
}

uint8_t MemoryControllerModel::DeviceTag(uint8_t Node, uint8_t Channel, uint8_t Rank) const
{
  Check(Node, Channel, Rank);
  return static_cast<uint8_t>(Space_.Peek(Node, Channel, DeviceTagCsr(Rank)));
}

}  // namespace Machine
