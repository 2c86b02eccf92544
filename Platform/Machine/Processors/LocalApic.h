// The local APIC of one simulated processor, reached as the xAPIC MMIO page
// or, in x2APIC mode, as MSRs 0x800 and up.  Writes to the interrupt command
// register send an IPI: the owning machine records it and marks the vector
// pending at each destination.
#pragma once

#include <Register/LocalApic.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Machine {

class LocalApic {
 public:
  // Called with the source processor, the full 64-bit ICR (destination in
  // bits 63:32 for x2APIC, 63:56 for xAPIC) and the mode it was written in.
  using IpiSink = std::function<void(uint32_t SourceIndex, uint64_t Icr, bool X2Apic)>;

  LocalApic(uint32_t ProcessorIndex, uint32_t ApicId);
  LocalApic(const LocalApic &) = delete;
  LocalApic &operator=(const LocalApic &) = delete;

  void SetIpiSink(IpiSink Sink);

  // A 32-bit register at its xAPIC offset.  X2Apic selects the x2APIC view
  // (full 32-bit APIC id, logical id derived from it).
  uint32_t ReadRegister(uint32_t Offset, bool X2Apic);
  void WriteRegister(uint32_t Offset, uint32_t Value, bool X2Apic);
  // x2APIC MSR view: the ICR is one 64-bit register.
  uint64_t ReadMsr(uint32_t Index);
  void WriteMsr(uint32_t Index, uint64_t Value);

  // An interrupt arriving at this APIC.
  void Accept(uint8_t Vector);
  bool IsPending(uint8_t Vector) const;

  uint32_t ApicId() const { return ApicId_; }

 private:
  void SendIpi(uint64_t Icr, bool X2Apic);

  const uint32_t Index_;
  const uint32_t ApicId_;
  mutable std::mutex Lock_;
  std::array<uint32_t, 64> Registers_{};
  IpiSink Sink_;
};

}  // namespace Machine
