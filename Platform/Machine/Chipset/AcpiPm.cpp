#include "Chipset/AcpiPm.h"

#include "VirtualClock.h"

namespace Machine {

uint32_t AcpiPmBlock::Timer() const
{
  unsigned __int128 Ticks = static_cast<unsigned __int128>(Clock_.Now()) * TimerHz / 1000000000u;
  return static_cast<uint32_t>(Ticks) & TimerMask;
}

uint8_t AcpiPmBlock::ReadByte(uint16_t Offset) const
{
  if (Offset >= PM1_TMR && Offset < PM1_TMR + 4) {
    return static_cast<uint8_t>(Timer() >> (8 * (Offset - PM1_TMR)));
  }
  return Offset < Size ? Registers_[Offset] : 0xFF;
}

uint64_t AcpiPmBlock::Read(uint64_t Address, uint8_t Width)
{
  uint16_t Offset = static_cast<uint16_t>(Address - Base_);
  uint64_t Value = 0;
  for (uint8_t Index = 0; Index < Width; Index++) {
    Value |= uint64_t{ReadByte(static_cast<uint16_t>(Offset + Index))} << (8 * Index);
  }
  return Value;
}

void AcpiPmBlock::Write(uint64_t Address, uint8_t Width, uint64_t Value)
{
  uint16_t Offset = static_cast<uint16_t>(Address - Base_);
  for (uint8_t Index = 0; Index < Width; Index++) {
    uint16_t At = static_cast<uint16_t>(Offset + Index);
    uint8_t Byte = static_cast<uint8_t>(Value >> (8 * Index));
    if (At >= Size || (At >= PM1_TMR && At < PM1_TMR + 4)) continue;  // the timer is read-only
    if (At < PM1_EN) {
      Registers_[At] = static_cast<uint8_t>(Registers_[At] & ~Byte);  // status bits: write 1 to clear
    } else {
      Registers_[At] = Byte;
    }
  }
  uint32_t Control = Registers_[PM1_CNT] | (Registers_[PM1_CNT + 1] << 8);
  if (Offset <= PM1_CNT + 1 && Offset + Width > PM1_CNT + 1 && (Control & PM1_CNT_SLP_EN)) {
    // SLP_EN is write-only: it reads back 0.
    Registers_[PM1_CNT + 1] = static_cast<uint8_t>(Registers_[PM1_CNT + 1] & ~(PM1_CNT_SLP_EN >> 8));
    uint8_t SleepType = (Control >> 10) & 7;
    if (OnSleep) {
      auto Fire = [this, SleepType] { OnSleep(SleepType); };
      RunAfterAccess(Defer, Fire);
    }
  }
}

LpcBridge::LpcBridge(std::string Name, const PciFunctionDesc &Desc, const VirtualClock *Clock, AddressBus &Io,
                     AcpiPmBlock &Pm)
    : PciFunction(std::move(Name), Desc, Clock), Io_(Io), Pm_(Pm)
{
  DefineRegisters();
}

void LpcBridge::Reset()
{
  PciFunction::Reset();
  DefineRegisters();
  Decode();
}

void LpcBridge::DefineRegisters()
{
  // PM base: 128-byte aligned, bit 0 hardwired to 1 (I/O space).
  Poke(PMBASE, 4, 1);
  SetMasks(PMBASE, 4, 0x0000FF80, 0);
  // ACPI enable (7) and SCI IRQ select (2:0).
  SetMasks(ACPI_CNTL, 1, 0x87, 0);
  SetMasks(LPC_IO_DEC, 2, 0x1377, 0);
  SetMasks(LPC_EN, 2, 0x3F0F, 0);
  // Four generic decode ranges.
  for (uint16_t Offset = 0x84; Offset < 0x94; Offset += 4) SetMasks(Offset, 4, 0x00FCFFFD, 0);
}

void LpcBridge::SetAcpiBase(uint16_t Base, bool Enabled)
{
  Poke(PMBASE, 4, (Base & 0xFF80u) | 1u);
  Poke(ACPI_CNTL, 1, (Peek(ACPI_CNTL, 1) & ~ACPI_CNTL_EN) | (Enabled ? ACPI_CNTL_EN : 0));
  Decode();
}

void LpcBridge::AfterConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value)
{
  PciFunction::AfterConfigWrite(Offset, Width, Value);
  if (Offset < ACPI_CNTL + 1 && Offset + Width > PMBASE) Decode();
}

void LpcBridge::Decode()
{
  Io_.Unmap(&Pm_);
  uint16_t Base = AcpiBase();
  // A base of 0 would overlay the DMA controller: taken as not programmed.
  bool Enabled = AcpiDecodeEnabled() && Base != 0;
  Pm_.SetDecode(Base, Enabled);
  if (!Enabled) return;
  // Ports inside the block that a fixed device already claims (the debug
  // port at 402h over PM1_EN with the usual base) stay with that device,
  // which hands the PM block what is not its own.
  uint32_t Run = Base;
  for (uint32_t Port = Base; Port <= uint32_t{Base} + AcpiPmBlock::Size; Port++) {
    bool Free = Port < uint32_t{Base} + AcpiPmBlock::Size && Io_.Find(Port) == nullptr;
    if (Free) continue;
    if (Port > Run) Io_.Map(Run, Port - Run, &Pm_);
    Run = Port + 1;
  }
}

}  // namespace Machine
