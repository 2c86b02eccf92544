/*
 * Answers the data and command ports from one queue of output bytes. A command-port write runs
 * Command, which acts at once or leaves its code in Pending_ to tell Data what the next data-port
 * byte means. Replies and device input both enter through Push, and Read removes them in order.
 */
#include "Chipset/Kbc8042.h"

namespace Machine {

uint8_t Kbc8042::Status() const
{
  uint8_t Value = STS_SYS | STS_INH;
  if (LastWasCommand_) Value |= STS_A2;
  if (!Output_.empty()) {
    Value |= STS_OBF;
    if (Output_.front().Aux) Value |= STS_AUXOBF;
  }
  return Value;
}

void Kbc8042::Push(uint8_t Value, bool Aux)
{
  // Only a byte that becomes the head interrupts here; one queued behind others gets its interrupt
  // from Read when it reaches the head. The reply FAh, AAh to a keyboard reset thus raises IRQ 1
  // twice, the second time when FAh is read.
  bool WasEmpty = Output_.empty();
  Output_.push_back({Value, Aux});
  if (WasEmpty && RaiseIrq) {
    if (!Aux && (CommandByte_ & CCB_KBD_INT)) RaiseIrq(1);
    if (Aux && (CommandByte_ & CCB_AUX_INT)) RaiseIrq(12);
  }
}

void Kbc8042::KeyboardSends(uint8_t Byte) { Push(Byte, false); }
void Kbc8042::MouseSends(uint8_t Byte) { Push(Byte, true); }

uint64_t Kbc8042::Read(uint64_t Address, uint8_t Width)
{
  if (Address == CommandPort) return Status();
  if (Address != DataPort) return AllOnes(Width);
  // With the buffer empty the data port reads the last byte again.
  if (Output_.empty()) return LastRead_;
  uint8_t Value = Output_.front().Value;
  Output_.pop_front();
  LastRead_ = Value;
  if (!Output_.empty() && RaiseIrq) {
    bool Aux = Output_.front().Aux;
    if (!Aux && (CommandByte_ & CCB_KBD_INT)) RaiseIrq(1);
    if (Aux && (CommandByte_ & CCB_AUX_INT)) RaiseIrq(12);
  }
  return Value;
}

void Kbc8042::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  if (Address == CommandPort) {
    LastWasCommand_ = true;
    Command(static_cast<uint8_t>(Value));
  } else if (Address == DataPort) {
    LastWasCommand_ = false;
    Data(static_cast<uint8_t>(Value));
  }
}

void Kbc8042::Command(uint8_t Value)
{
  // A new command abandons an earlier one still waiting for its data byte.
  Pending_ = 0;
  switch (Value) {
    case 0x20: Push(CommandByte_, false); return;
    case 0x60: case 0xD1: case 0xD2: case 0xD3: case 0xD4: Pending_ = Value; return;
    case 0xA7: CommandByte_ |= CCB_AUX_DISABLE; return;
    case 0xA8: CommandByte_ = static_cast<uint8_t>(CommandByte_ & ~CCB_AUX_DISABLE); return;
    case 0xA9: Push(0x00, false); return;  // auxiliary interface test passed
    case 0xAA: Push(0x55, false); return;  // controller self-test passed
    case 0xAB: Push(0x00, false); return;  // keyboard interface test passed
    case 0xAD: CommandByte_ |= CCB_KBD_DISABLE; return;
    case 0xAE: CommandByte_ = static_cast<uint8_t>(CommandByte_ & ~CCB_KBD_DISABLE); return;
    case 0xC0: Push(0xA0, false); return;  // input port: keyboard not inhibited
    case 0xD0: Push(OutputPort_, false); return;
    // Pulses are only counted here: FEh has bit 0 clear and counts, FFh does not.
    default:
      // F0h-FFh pulse output-port lines; bit 0 is the processor reset line.
      if (Value >= 0xF0 && (Value & 0x01) == 0) ResetPulses_++;
      return;
  }
}

void Kbc8042::Data(uint8_t Value)
{
  // Cleared before the dispatch, so a command consumes exactly one data byte and the next goes to
  // the keyboard.
  uint8_t Pending = Pending_;
  Pending_ = 0;
  switch (Pending) {
    case 0x60: CommandByte_ = Value; return;
    case 0xD1:
      if ((Value & 0x01) == 0) ResetPulses_++;
      OutputPort_ = Value;
      return;
    case 0xD2: Push(Value, false); return;
    case 0xD3: Push(Value, true); return;
    case 0xD4:
      // The byte is recorded for the mouse, whose acknowledgement is queued as an auxiliary byte.
      ToMouse_.push_back(Value);
      Push(0xFA, true);
      return;
    default:
      break;
  }
  // A byte for the keyboard itself: it acknowledges, and answers the few
  // commands that return data.
  ToKeyboard_.push_back(Value);
  switch (Value) {
    case 0xEE: Push(0xEE, false); return;  // echo
    case 0xF2: Push(0xFA, false); Push(0xAB, false); Push(0x83, false); return;  // identify
    case 0xFF: Push(0xFA, false); Push(0xAA, false); return;  // reset and self-test
    default: Push(0xFA, false); return;
  }
}

}  // namespace Machine
