// The ACPI power-management I/O block and the LPC bridge function that
// decodes it.
//
// The LPC bridge (00:1F.0) places the 128-byte PM block at the I/O base in
// its register 40h while bit 7 of register 44h enables the decode; the PM
// timer is the dword at offset 8 of the block.  Its 24-bit count runs at
// 3,579,545 Hz from the virtual clock and wraps.  The LPC I/O decode
// registers (80h ranges, 82h enables) are kept as registers only: the
// legacy devices behind them (COM1, the 8042, the super-I/O configuration
// ports) answer whatever they hold, as they do once the earlier phase has
// opened them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "Bus/AddressBus.h"
#include "Pci/PciFunction.h"

namespace Machine {

class VirtualClock;

class AcpiPmBlock : public BusDevice {
 public:
  static constexpr uint16_t Size = 0x80;
  static constexpr uint16_t PM1_STS = 0x00, PM1_EN = 0x02, PM1_CNT = 0x04, PM1_TMR = 0x08;
  static constexpr uint32_t PM1_CNT_SLP_EN = 1u << 13;
  static constexpr uint64_t TimerHz = 3579545;
  static constexpr uint32_t TimerMask = 0x00FFFFFF;

  explicit AcpiPmBlock(const VirtualClock &Clock) : BusDevice("acpi-pm"), Clock_(Clock) {}

  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

  uint16_t Base() const { return Base_; }
  void SetDecode(uint16_t Base, bool Enabled)
  {
    Base_ = Base;
    Enabled_ = Enabled;
  }
  // Whether the LPC bridge decodes Address into this block.
  bool Decodes(uint64_t Address) const { return Enabled_ && Address >= Base_ && Address < uint64_t{Base_} + Size; }
  uint32_t Timer() const;
  // Sleep entry: SLP_EN written with SLP_TYP (bits 12:10 of PM1_CNT).
  std::function<void(uint8_t SleepType)> OnSleep;
  Deferrer Defer;

 private:
  uint8_t ReadByte(uint16_t Offset) const;
  const VirtualClock &Clock_;
  uint16_t Base_ = 0;
  bool Enabled_ = false;
  std::array<uint8_t, Size> Registers_{};
};

class LpcBridge : public PciFunction {
 public:
  static constexpr uint16_t PMBASE = 0x40;
  static constexpr uint16_t ACPI_CNTL = 0x44;
  static constexpr uint8_t ACPI_CNTL_EN = 0x80;
  static constexpr uint16_t LPC_IO_DEC = 0x80;
  static constexpr uint16_t LPC_EN = 0x82;

  LpcBridge(std::string Name, const PciFunctionDesc &Desc, const VirtualClock *Clock, AddressBus &Io, AcpiPmBlock &Pm);

  // What the platform initialisation before this firmware left: the PM base
  // programmed and decoded.
  void SetAcpiBase(uint16_t Base, bool Enabled);
  bool AcpiDecodeEnabled() const { return (Peek(ACPI_CNTL, 1) & ACPI_CNTL_EN) != 0; }
  uint16_t AcpiBase() const { return static_cast<uint16_t>(Peek(PMBASE, 4) & 0xFF80); }
  void Reset() override;

 protected:
  void AfterConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) override;

 private:
  void DefineRegisters();
  void Decode();
  AddressBus &Io_;
  AcpiPmBlock &Pm_;
};

}  // namespace Machine
