// A super-I/O chip's configuration interface: an index port and the data
// port above it.
//
// Chips differ in how configuration mode is entered: some need a key
// written to the index port (and another to leave), some are always open.
// Registers 00h-2Fh are global (07h selects the logical device, 20h/21h
// identify the chip); 30h-FFh belong to the selected logical device (30h
// activate, 60h/61h I/O base, 70h IRQ).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Bus/AddressBus.h"

namespace Machine {

struct SuperIoDesc {
  std::string Name;
  uint16_t Port = 0x2E;
  std::vector<uint8_t> EnterKey;  // empty: always in configuration mode
  uint8_t ExitKey = 0xAA;
  std::map<uint8_t, uint8_t> Globals;  // e.g. 20h = chip id
  uint8_t SerialDevice = 3;            // logical device of the first serial port
};

class SuperIo : public BusDevice {
 public:
  static constexpr uint8_t LDN = 0x07, ACTIVATE = 0x30, BASE_HIGH = 0x60, BASE_LOW = 0x61, IRQ = 0x70;

  explicit SuperIo(const SuperIoDesc &Desc);
  uint16_t Port() const { return Desc_.Port; }
  const SuperIoDesc &Desc() const { return Desc_; }

  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

  bool InConfiguration() const { return Open_; }
  uint8_t Register(uint8_t Device, uint8_t Index) const;
  uint16_t DeviceBase(uint8_t Device) const;
  uint8_t DeviceIrq(uint8_t Device) const { return Register(Device, IRQ); }
  bool DeviceActive(uint8_t Device) const { return Register(Device, ACTIVATE) & 1; }

 private:
  SuperIoDesc Desc_;
  bool Open_;
  size_t KeyProgress_ = 0;
  uint8_t Index_ = 0;
  std::array<uint8_t, 0x30> Global_{};
  std::map<uint8_t, std::array<uint8_t, 0xD0>> Devices_;  // registers 30h-FFh per logical device
};

}  // namespace Machine
