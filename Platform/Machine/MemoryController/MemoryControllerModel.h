// The memory controllers' correctable-error machinery on the CSR register
// files: per rank a 15-bit error counter with a write-1-to-clear overflow
// flag and a threshold, per channel the rank overflow bits (write 1 to
// clear) and the ranks' device-tag bytes, and per socket the overflow
// signal register, whose bit 1 is set when a rank overflows while its
// bit 16 (armed) is set.
//
// InjectCorrectedErrors plays the DRAM side: it counts corrected errors on
// a rank, and when the count reaches the rank's threshold the rank
// overflows, the failing device lands in the tag byte and, with the signal
// armed, the signal is set and an SMI is raised through the trigger.
//
// Whether the signal comes back after software re-arms it while overflow
// bits of the socket are still set is a setting: real parts differ, and
// with it off a second overflowed rank waits for the next overflow.
//
// The trigger may be called while an SMI is being served (the re-assertion
// happens inside the handler's write): it must queue the SMI, as the SMM
// core does.
#pragma once

#include "Csr/CsrSpace.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace Machine {

struct MemoryControllerOptions {
  uint8_t Sockets = 2;
  uint16_t Threshold = 0x7FFF;      // every rank's threshold at reset
  bool SignalArmedAtReset = true;   // bit 16 of the signal register at reset
  bool ReassertWhilePending = false;
};

class MemoryControllerModel {
 public:
  static constexpr uint8_t Channels = 4;
  static constexpr uint8_t Ranks = 8;

  MemoryControllerModel(CsrSpace &Space, const MemoryControllerOptions &Options = {});
  MemoryControllerModel(const MemoryControllerModel &) = delete;
  MemoryControllerModel &operator=(const MemoryControllerModel &) = delete;

  void SetSmiTrigger(std::function<void()> Trigger) { Trigger_ = std::move(Trigger); }
  void SetReassertWhilePending(bool On) { Reassert_ = On; }

  // Adds Count corrected errors on the rank (the counter saturates at
  // 7FFFh); Device is the failing DRAM device (bits 5:0 of the tag byte).
  // Call it between the firmware's accesses (outside an SMI, as a test or
  // the boot runner does): its register updates are not one access.
  // Throws std::out_of_range for a node, channel or rank the machine does
  // not have.
  void InjectCorrectedErrors(uint8_t Node, uint8_t Channel, uint8_t Rank, uint32_t Count, uint8_t Device);
  void SetThreshold(uint8_t Node, uint8_t Channel, uint8_t Rank, uint16_t Threshold);

  // Observation, without counting as accesses.
  uint16_t ErrorCount(uint8_t Node, uint8_t Channel, uint8_t Rank) const;
  bool CounterFlag(uint8_t Node, uint8_t Channel, uint8_t Rank) const;
  uint8_t OverflowBits(uint8_t Node, uint8_t Channel) const;
  uint32_t OverflowSignal(uint8_t Socket) const;
  uint8_t DeviceTag(uint8_t Node, uint8_t Channel, uint8_t Rank) const;
  uint64_t SmisRaised() const { return Smis_.load(); }

 private:
  void Check(uint8_t Node, uint8_t Channel, uint8_t Rank) const;
  bool SocketHasOverflow(uint8_t Socket) const;
  // Sets the socket's signal when it is armed; true when it was raised.
  bool RaiseSignal(uint8_t Socket);
  void RaiseSmi();
  void OnSignalWrite(const CsrWriteRecord &Write);

  CsrSpace &Space_;
  MemoryControllerOptions Options_;
  std::atomic<bool> Reassert_;
  std::function<void()> Trigger_;
  std::atomic<uint64_t> Smis_{0};
};

}  // namespace Machine
