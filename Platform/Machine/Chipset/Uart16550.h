// COM1: a 16550 UART.
//
// Transmitted bytes go to a sink (the boot runner's boot log) and are kept
// here too.  The transmitter is always ready: the line status reports the
// holding register and the shift register empty (bits 5 and 6), so
// software that polls bit 5 before each byte never waits.  Bytes given to
// Receive() are read from the receive buffer with data-ready (bit 0) set.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "Bus/AddressBus.h"

namespace Machine {

class Uart16550 : public BusDevice {
 public:
  // Register offsets from the base.
  static constexpr uint8_t RBR_THR_DLL = 0, IER_DLM = 1, IIR_FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
  static constexpr uint8_t LCR_DLAB = 0x80;
  static constexpr uint8_t LSR_DR = 0x01, LSR_THRE = 0x20, LSR_TEMT = 0x40;
  static constexpr uint8_t MCR_LOOP = 0x10;

  Uart16550(std::string Name, uint16_t Base) : BusDevice(std::move(Name)), Base_(Base) {}
  uint16_t Base() const { return Base_; }

  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

  using Sink = std::function<void(uint8_t Byte)>;
  void SetSink(Sink Fn) { Sink_ = std::move(Fn); }
  const std::string &Transmitted() const { return Transmitted_; }
  void ClearTransmitted() { Transmitted_.clear(); }
  void Receive(const std::string &Bytes);

  uint16_t Divisor() const { return static_cast<uint16_t>(Dll_ | (Dlm_ << 8)); }
  uint8_t LineControl() const { return Lcr_; }
  // 1.8432 MHz / 16 / divisor.
  uint32_t BaudRate() const { return Divisor() ? 115200u / Divisor() : 0; }

 private:
  uint8_t ReadRegister(uint8_t Offset);
  void WriteRegister(uint8_t Offset, uint8_t Value);
  void Transmit(uint8_t Byte);

  uint16_t Base_;
  uint8_t Dll_ = 0x0C, Dlm_ = 0;  // 9600 baud after reset
  uint8_t Ier_ = 0, Fcr_ = 0, Lcr_ = 0x03, Mcr_ = 0, Scr_ = 0;
  std::deque<uint8_t> RxFifo_;
  std::string Transmitted_;
  Sink Sink_;
};

}  // namespace Machine
