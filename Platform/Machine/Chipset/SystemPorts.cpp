#include "Chipset/SystemPorts.h"

#include "Chipset/AcpiPm.h"
#include "VirtualClock.h"

namespace Machine {

uint64_t DebugPort::Read(uint64_t Address, uint8_t Width)
{
  if (Shadowed_ && Shadowed_->Decodes(Address)) return Shadowed_->Read(Address, Width);
  return AllOnes(Width);
}

void DebugPort::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  if (Width != 1 && Shadowed_ && Shadowed_->Decodes(Address)) {
    Shadowed_->Write(Address, Width, Value);
    return;
  }
  for (uint8_t Index = 0; Index < Width; Index++) {
    uint8_t Byte = static_cast<uint8_t>(Value >> (8 * Index));
    Text_.push_back(static_cast<char>(Byte));
    if (Sink_) Sink_(Byte);
  }
}

uint64_t Port61::Read(uint64_t Address, uint8_t Width)
{
  uint8_t Refresh = ((Clock_.Now() / RefreshPeriodNs) & 1) ? 0x10 : 0;
  // Timer 2's output (bit 5) follows its gate: the model has no 8254 counter.
  uint8_t Out2 = (Control_ & 0x01) ? 0x20 : 0;
  return (Control_ & 0x0F) | Refresh | Out2;
}

void Port61::Write(uint64_t Address, uint8_t Width, uint64_t Value) { Control_ = Value & 0x0F; }

uint64_t ResetPort::Read(uint64_t Address, uint8_t Width) { return Value_; }

void ResetPort::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  uint8_t Byte = static_cast<uint8_t>(Value);
  bool Fire = (Byte & RST_CPU) && !(Value_ & RST_CPU);
  Value_ = Byte & (SYS_RST | RST_CPU | FULL_RST);
  if (!Fire) return;
  Reset Entry{Byte, Clock_.Now()};
  Resets_.push_back(Entry);
  // Reset clears the register, as the hardware does on its way back up.
  Value_ = 0;
  if (Handler_) {
    auto Run = [this, Entry] { Handler_(Entry); };
    RunAfterAccess(Defer, Run);
  }
}

uint64_t ApmPorts::Read(uint64_t Address, uint8_t Width)
{
  uint64_t Value = 0;
  for (uint8_t Index = 0; Index < Width; Index++) {
    uint64_t Port = Address + Index;
    uint8_t Byte = Port == Control ? Control_ : Port == Status ? Status_ : 0xFF;
    Value |= uint64_t{Byte} << (8 * Index);
  }
  return Value;
}

void ApmPorts::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  // B3h first, so that a word write to B2h has the status in place when the
  // SMI is taken.
  for (uint8_t Index = 0; Index < Width; Index++) {
    if (Address + Index == Status) Status_ = static_cast<uint8_t>(Value >> (8 * Index));
  }
  if (Address != Control) return;
  Control_ = static_cast<uint8_t>(Value);
  if (!Trigger) return;
  uint8_t Command = Control_;
  auto Fire = [this, Command] { Trigger(Command); };
  // The SMI is taken once the OUT instruction has completed.
  RunAfterAccess(Defer, Fire);
}

uint64_t Pic8259Pair::Read(uint64_t Address, uint8_t Width)
{
  bool Slave = (Address & 0xF0) == 0xA0;
  return ReadChip(Chip_[Slave ? 1 : 0], (Address & 1) != 0);
}

void Pic8259Pair::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  bool Slave = (Address & 0xF0) == 0xA0;
  WriteChip(Chip_[Slave ? 1 : 0], (Address & 1) != 0, static_cast<uint8_t>(Value));
}

uint8_t Pic8259Pair::ReadChip(Chip &C, bool DataPort)
{
  if (DataPort) return C.Imr;
  return C.ReadIsr ? C.Isr : C.Irr;
}

void Pic8259Pair::WriteChip(Chip &C, bool DataPort, uint8_t Value)
{
  if (!DataPort) {
    if (Value & 0x10) {
      // ICW1: start initialisation; the mask clears, IRR is read next.
      C.InitStep = 1;
      C.NeedIcw4 = (Value & 0x01) != 0;
      C.Imr = 0;
      C.Isr = 0;
      C.ReadIsr = false;
      return;
    }
    if (Value & 0x08) {
      // OCW3: RR (bit 1) with RIS (bit 0) selects the register read at the command port.
      if (Value & 0x02) C.ReadIsr = (Value & 0x01) != 0;
      return;
    }
    // OCW2: end of interrupt.
    uint8_t Command = Value >> 5;
    if (Command == 1) {
      // Non-specific: the highest-priority bit in service.
      for (int Level = 0; Level < 8; Level++) {
        if (C.Isr & (1u << Level)) {
          C.Isr = static_cast<uint8_t>(C.Isr & ~(1u << Level));
          break;
        }
      }
    } else if (Command == 3) {
      C.Isr = static_cast<uint8_t>(C.Isr & ~(1u << (Value & 7)));
    }
    return;
  }
  switch (C.InitStep) {
    case 1:
      C.VectorBase = Value & 0xF8;
      C.InitStep = 2;
      return;
    case 2:
      C.InitStep = C.NeedIcw4 ? 3 : 0;
      return;
    case 3:
      C.InitStep = 0;
      return;
    default:
      C.Imr = Value;  // OCW1
      return;
  }
}

void Pic8259Pair::Request(uint8_t Irq)
{
  if (Irq >= 16) return;
  Chip_[Irq / 8].Irr = static_cast<uint8_t>(Chip_[Irq / 8].Irr | (1u << (Irq % 8)));
  if (Irq >= 8) Chip_[0].Irr |= 0x04;  // the cascade input
}

void Pic8259Pair::Acknowledge(uint8_t Irq)
{
  if (Irq >= 16) return;
  Chip &C = Chip_[Irq / 8];
  uint8_t Bit = static_cast<uint8_t>(1u << (Irq % 8));
  C.Irr = static_cast<uint8_t>(C.Irr & ~Bit);
  C.Isr |= Bit;
  if (Irq >= 8) {
    Chip_[0].Irr = static_cast<uint8_t>(Chip_[0].Irr & ~0x04);
    Chip_[0].Isr |= 0x04;
  }
}

}  // namespace Machine
