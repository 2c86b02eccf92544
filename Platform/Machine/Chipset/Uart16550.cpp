/*
 * Splits each bus access into byte-wide register accesses and models the divisor latch, the
 * loopback path and the receive queue behind them. Read and Write pass each byte to ReadRegister
 * or WriteRegister, where the DLAB bit held in Lcr_ decides what offsets 0 and 1 mean. RxFifo_ is
 * filled by Receive and by looped-back transmits, and is drained in arrival order by reads of
 * offset 0.
 */
#include "Chipset/Uart16550.h"

namespace Machine {

uint64_t Uart16550::Read(uint64_t Address, uint8_t Width)
{
  uint64_t Value = 0;
  for (uint8_t Index = 0; Index < Width; Index++) {
    // Offsets wrap at 8: a word read at offset 7 returns SCR in the low byte and offset 0 in the
    // high byte, which also pops a received byte when DLAB is clear.
    Value |= uint64_t{ReadRegister(static_cast<uint8_t>((Address - Base_ + Index) & 7))} << (8 * Index);
  }
  return Value;
}

void Uart16550::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  for (uint8_t Index = 0; Index < Width; Index++) {
    WriteRegister(static_cast<uint8_t>((Address - Base_ + Index) & 7), static_cast<uint8_t>(Value >> (8 * Index)));
  }
}

void Uart16550::Receive(const std::string &Bytes)
{
  for (char Byte : Bytes) RxFifo_.push_back(static_cast<uint8_t>(Byte));
}

void Uart16550::Transmit(uint8_t Byte)
{
  if (Mcr_ & MCR_LOOP) {
    // Loopback: the byte comes straight back into the receiver.
    RxFifo_.push_back(Byte);
    return;
  }
  Transmitted_.push_back(static_cast<char>(Byte));
  if (Sink_) Sink_(Byte);
}

uint8_t Uart16550::ReadRegister(uint8_t Offset)
{
  bool Dlab = (Lcr_ & LCR_DLAB) != 0;
  switch (Offset) {
    case RBR_THR_DLL:
      if (Dlab) return Dll_;
      if (RxFifo_.empty()) return 0;
      {
        uint8_t Byte = RxFifo_.front();
        RxFifo_.pop_front();
        return Byte;
      }
    case IER_DLM:
      return Dlab ? Dlm_ : Ier_;
    case IIR_FCR: {
      // FIFOs enabled shows in bits 7:6; no interrupt pending is bit 0.
      uint8_t Fifo = (Fcr_ & 1) ? 0xC0 : 0;
      // Received data outranks transmitter empty. With both enabled, FIFOs on and a byte queued
      // this gives C4h, then C2h once the queue is empty.
      if ((Ier_ & 1) && !RxFifo_.empty()) return Fifo | 0x04;
      if (Ier_ & 2) return Fifo | 0x02;
      return Fifo | 0x01;
    }
    case LCR:
      return Lcr_;
    case MCR:
      return Mcr_;
    case LSR:
      return static_cast<uint8_t>(LSR_THRE | LSR_TEMT | (RxFifo_.empty() ? 0 : LSR_DR));
    case MSR:
      // MCR 1Bh, for example, reads back as 20h | 10h | 80h = B0h.
      if (Mcr_ & MCR_LOOP) {
        // In loopback the modem outputs drive the modem inputs.
        return static_cast<uint8_t>(((Mcr_ & 0x01) << 5) | ((Mcr_ & 0x02) << 3) | ((Mcr_ & 0x04) << 4) |
                                    ((Mcr_ & 0x08) << 4));
      }
      // Carrier detect, data set ready and clear to send asserted.
      return 0xB0;
    case SCR:
      return Scr_;
  }
  return 0xFF;
}

void Uart16550::WriteRegister(uint8_t Offset, uint8_t Value)
{
  bool Dlab = (Lcr_ & LCR_DLAB) != 0;
  switch (Offset) {
    case RBR_THR_DLL:
      if (Dlab) {
        Dll_ = Value;
      } else {
        Transmit(Value);
      }
      return;
    case IER_DLM:
      if (Dlab) {
        Dlm_ = Value;
      } else {
        Ier_ = Value & 0x0F;
      }
      return;
    case IIR_FCR:
      // The receiver clear (bit 1) acts once and is not stored.
      Fcr_ = Value & 0xC9;
      if (Value & 0x02) RxFifo_.clear();
      return;
    case LCR:
      Lcr_ = Value;
      return;
    case MCR:
      Mcr_ = Value & 0x1F;
      return;
    case SCR:
      Scr_ = Value;
      return;
    default:
      return;  // LSR and MSR are read-only
  }
}

}  // namespace Machine
