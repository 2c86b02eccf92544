/*
 * Models a configuration port pair that may be locked behind a key sequence. Once open, the index
 * port selects a register and the other port reads or writes it, with the LDN register choosing
 * the logical device.
 */
#include "Chipset/SuperIo.h"

namespace Machine {

// With no key configured the ports are open from the start.
SuperIo::SuperIo(const SuperIoDesc &Desc) : BusDevice(Desc.Name), Desc_(Desc), Open_(Desc.EnterKey.empty())
{
  for (const auto &[Index, Value] : Desc_.Globals) {
    if (Index < Global_.size()) Global_[Index] = Value;
  }
}

// Indexes below 30h are shared by the devices; a device never written reads 0.
uint8_t SuperIo::Register(uint8_t Device, uint8_t Index) const
{
  if (Index < 0x30) return Global_[Index];
  auto It = Devices_.find(Device);
  return It == Devices_.end() ? 0 : It->second[Index - 0x30];
}

uint16_t SuperIo::DeviceBase(uint8_t Device) const
{
  return static_cast<uint16_t>((Register(Device, BASE_HIGH) << 8) | Register(Device, BASE_LOW));
}

uint64_t SuperIo::Read(uint64_t Address, uint8_t Width)
{
  if (!Open_) return AllOnes(Width);
  if (Address == Desc_.Port) return Index_;
  return Register(Global_[LDN], Index_);
}

void SuperIo::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  uint8_t Byte = static_cast<uint8_t>(Value);
  if (Address == Desc_.Port) {
    if (!Open_) {
      // Entering takes the whole key in order; any other byte starts over.
      const std::vector<uint8_t> &Key = Desc_.EnterKey;
      // A wrong byte equal to the first key byte already counts as a new start: for key A, B the
      // sequence A, A, B opens.
      KeyProgress_ = (Byte == Key[KeyProgress_]) ? KeyProgress_ + 1 : (Byte == Key[0] ? 1 : 0);
      if (KeyProgress_ == Key.size()) {
        Open_ = true;
        KeyProgress_ = 0;
      }
      return;
    }
    if (!Desc_.EnterKey.empty() && Byte == Desc_.ExitKey) {
      Open_ = false;
      return;
    }
    Index_ = Byte;
    return;
  }
  if (!Open_) return;
  if (Index_ < 0x30) {
    // The chip id registers are read-only.
    if (Index_ != 0x20 && Index_ != 0x21) Global_[Index_] = Byte;
    return;
  }
  Devices_[Global_[LDN]][Index_ - 0x30] = Byte;
}

}  // namespace Machine
