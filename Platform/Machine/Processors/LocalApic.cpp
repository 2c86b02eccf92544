/*
 * Keeps one processor's APIC registers in a single array that the xAPIC offsets and the x2APIC
 * MSRs both reach, guarded by one mutex. A write to the interrupt command register is stored under
 * the lock and then handed to the installed sink with the lock released. Arriving vectors are
 * recorded by Accept as request bits, which IsPending reads back.
 */
#include "LocalApic.h"

namespace Machine {

namespace {
// Registers lie 16 bytes apart, so offset 0x300 becomes slot 0x30; the mask keeps the result
// inside the 64-entry array.
constexpr uint32_t Slot(uint32_t Offset) { return (Offset >> 4) & 0x3F; }
// Version 0x14, six LVT entries, EOI-broadcast suppression supported.
constexpr uint32_t ApicVersion = 0x01050014;
constexpr uint32_t LvtMasked = 1U << 16;
}  // namespace

LocalApic::LocalApic(uint32_t ProcessorIndex, uint32_t ApicId) : Index_(ProcessorIndex), ApicId_(ApicId)
{
  // Reset values: every LVT masked, the APIC software-disabled with
  // spurious vector 0xFF, flat logical model.
  Registers_[Slot(XAPIC_SPURIOUS_VECTOR_OFFSET)] = 0xFF;
  Registers_[Slot(XAPIC_DFR_OFFSET)] = 0xFFFFFFFF;
  for (uint32_t Offset : {XAPIC_LVT_CMCI_OFFSET, XAPIC_LVT_TIMER_OFFSET, XAPIC_LVT_THERMAL_OFFSET,
                          XAPIC_LVT_PERFORMANCE_OFFSET, XAPIC_LVT_LINT0_OFFSET, XAPIC_LVT_LINT1_OFFSET,
                          XAPIC_LVT_ERROR_OFFSET}) {
    Registers_[Slot(Offset)] = LvtMasked;
  }
}

void LocalApic::SetIpiSink(IpiSink Sink)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  Sink_ = std::move(Sink);
}

uint32_t LocalApic::ReadRegister(uint32_t Offset, bool X2Apic)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  switch (Offset & 0xFF0) {
    case XAPIC_ID_OFFSET:
      // The xAPIC view holds the id in bits 31:24, so id 3 reads as 0x03000000.
      return X2Apic ? ApicId_ : (ApicId_ << 24);
    case XAPIC_VERSION_OFFSET:
      return ApicVersion;
    // For example, id 0x23 in x2APIC mode is cluster 2, bit 3, and reads as 0x00020008.
    case XAPIC_LDR_OFFSET:
      // x2APIC logical id: cluster in 31:16, one bit of 16 in 15:0.
      return X2Apic ? (((ApicId_ >> 4) << 16) | (1U << (ApicId_ & 0xF))) : Registers_[Slot(Offset)];
    case XAPIC_ICR_LOW_OFFSET:
      // Delivery is instantaneous: the status bit always reads idle.
      return Registers_[Slot(Offset)] & ~LOCAL_APIC_ICR_DELIVERY_STATUS;
    case XAPIC_TIMER_CURRENT_COUNT_OFFSET:
      // No countdown is modelled, so a loop that waits for the count to change would not end.
      return 0;
    default:
      return Registers_[Slot(Offset)];
  }
}

void LocalApic::WriteRegister(uint32_t Offset, uint32_t Value, bool X2Apic)
{
  // Filled under the lock and used after it is released, because SendIpi takes the same
  // non-recursive mutex.
  uint64_t Icr = 0;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    switch (Offset & 0xFF0) {
      case XAPIC_ID_OFFSET:
      case XAPIC_VERSION_OFFSET:
      case XAPIC_PPR_OFFSET:
      case XAPIC_TIMER_CURRENT_COUNT_OFFSET:
        return;  // read-only
      case XAPIC_EOI_OFFSET: {
        // Retire the highest in-service vector.
        for (int Word = 7; Word >= 0; Word--) {
          uint32_t &Isr = Registers_[Slot(XAPIC_ISR_OFFSET) + Word];
          if (Isr != 0) {
            // Clears the top set bit: 0x90 has 24 leading zeros, so bit 7 goes and 0x10 remains.
            Isr &= ~(1U << (31 - __builtin_clz(Isr)));
            break;
          }
        }
        return;
      }
      case XAPIC_ICR_LOW_OFFSET:
        // Writing the low half sends; the destination is what the high
        // half holds at that moment.
        Registers_[Slot(Offset)] = Value;
        Icr = (static_cast<uint64_t>(Registers_[Slot(XAPIC_ICR_HIGH_OFFSET)]) << 32) | Value;
        break;
      default:
        Registers_[Slot(Offset)] = Value;
        return;
    }
  }
  // Only the low command half gets here; the other cases have returned.
  SendIpi(Icr, X2Apic);
}

uint64_t LocalApic::ReadMsr(uint32_t Index)
{
  // Reverses the MSR numbering: MSR 0x808 becomes offset 0x80.
  uint32_t Offset = (Index - X2APIC_MSR_BASE_ADDRESS) << 4;
  if (Index == X2APIC_MSR_ICR_ADDRESS) {
    std::lock_guard<std::mutex> Guard(Lock_);
    return (static_cast<uint64_t>(Registers_[Slot(XAPIC_ICR_HIGH_OFFSET)]) << 32) |
           (Registers_[Slot(XAPIC_ICR_LOW_OFFSET)] & ~LOCAL_APIC_ICR_DELIVERY_STATUS);
  }
  return ReadRegister(Offset, true);
}

void LocalApic::WriteMsr(uint32_t Index, uint64_t Value)
{
  if (Index == X2APIC_MSR_ICR_ADDRESS) {
    {
      // Both halves change under one lock, so a concurrent ReadMsr cannot see a mix of old and
      // new.
      std::lock_guard<std::mutex> Guard(Lock_);
      Registers_[Slot(XAPIC_ICR_HIGH_OFFSET)] = static_cast<uint32_t>(Value >> 32);
      Registers_[Slot(XAPIC_ICR_LOW_OFFSET)] = static_cast<uint32_t>(Value);
    }
    SendIpi(Value, true);
    return;
  }
  if (Index == X2APIC_MSR_SELF_IPI_ADDRESS) {
    // A self IPI is marked pending directly and does not pass through the sink.
    Accept(static_cast<uint8_t>(Value));
    return;
  }
  WriteRegister((Index - X2APIC_MSR_BASE_ADDRESS) << 4, static_cast<uint32_t>(Value), true);
}

void LocalApic::Accept(uint8_t Vector)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  // Each word covers 32 vectors: vector 65 sets bit 1 of the third word.
  Registers_[Slot(XAPIC_IRR_OFFSET) + Vector / 32] |= 1U << (Vector % 32);
}

bool LocalApic::IsPending(uint8_t Vector) const
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return (Registers_[Slot(XAPIC_IRR_OFFSET) + Vector / 32] >> (Vector % 32)) & 1;
}

void LocalApic::SendIpi(uint64_t Icr, bool X2Apic)
{
  IpiSink Sink;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    // The sink is copied so it can run without the lock; it may then call Accept on this same APIC
    // without deadlocking.
    Sink = Sink_;
  }
  if (Sink) {
    Sink(Index_, Icr, X2Apic);
  }
}

}  // namespace Machine
