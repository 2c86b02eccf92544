// The 8042 keyboard controller at 60h (data) and 64h (status/command).
//
// The output buffer is a queue of bytes, each from the keyboard or from the
// auxiliary (mouse) port; the status register shows the head: output buffer
// full (bit 0) and, for a mouse byte, auxiliary output buffer full (bit 5).
// Commands D2h and D3h take the next data byte into the output buffer as if
// the keyboard or the mouse had sent it, which is how legacy input is
// delivered by firmware.  The input buffer is always empty: the controller
// takes every byte at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "Bus/AddressBus.h"

namespace Machine {

class Kbc8042 : public BusDevice {
 public:
  static constexpr uint16_t DataPort = 0x60, CommandPort = 0x64;
  static constexpr uint8_t STS_OBF = 0x01, STS_IBF = 0x02, STS_SYS = 0x04, STS_A2 = 0x08, STS_INH = 0x10,
                           STS_AUXOBF = 0x20;
  static constexpr uint8_t CCB_KBD_INT = 0x01, CCB_AUX_INT = 0x02, CCB_SYS = 0x04, CCB_KBD_DISABLE = 0x10,
                           CCB_AUX_DISABLE = 0x20, CCB_TRANSLATE = 0x40;

  Kbc8042() : BusDevice("kbc") {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

  // Input from the devices behind the controller.
  void KeyboardSends(uint8_t Byte);
  void MouseSends(uint8_t Byte);

  uint8_t Status() const;
  uint8_t CommandByte() const { return CommandByte_; }
  size_t Pending() const { return Output_.size(); }
  // Bytes software sent to the keyboard and to the mouse (command D4h).
  const std::vector<uint8_t> &ToKeyboard() const { return ToKeyboard_; }
  const std::vector<uint8_t> &ToMouse() const { return ToMouse_; }
  uint8_t OutputPort() const { return OutputPort_; }
  uint64_t ResetPulses() const { return ResetPulses_; }

  // Raised for a byte entering an empty output buffer with its interrupt
  // enabled: IRQ 1 (keyboard) or 12 (mouse).
  std::function<void(uint8_t Irq)> RaiseIrq;

 private:
  struct Byte {
    uint8_t Value;
    bool Aux;
  };
  void Push(uint8_t Value, bool Aux);
  void Command(uint8_t Value);
  void Data(uint8_t Value);

  std::deque<Byte> Output_;
  uint8_t CommandByte_ = CCB_KBD_INT | CCB_AUX_INT | CCB_SYS | CCB_TRANSLATE;
  uint8_t OutputPort_ = 0x03;  // A20 on, not in reset
  uint8_t Pending_ = 0;        // command waiting for its data byte
  uint8_t LastRead_ = 0;
  bool LastWasCommand_ = false;
  std::vector<uint8_t> ToKeyboard_;
  std::vector<uint8_t> ToMouse_;
  uint64_t ResetPulses_ = 0;
};

}  // namespace Machine
