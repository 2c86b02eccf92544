// Small fixed-port devices of the chipset: the debug console port, the NMI
// status and control port 61h, the reset control register CF9h, the APM
// control and status ports B2h/B3h, and the two 8259 interrupt controllers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Bus/AddressBus.h"

namespace Machine {

class VirtualClock;

class AcpiPmBlock;

// Port 402h: every byte written is driver debug text.  With the PM block at
// 400h the port is also PM1_EN's low byte: word and dword accesses, and
// reads, belong to the PM block whenever it is decoded there.
class DebugPort : public BusDevice {
 public:
  explicit DebugPort(AcpiPmBlock *Shadowed = nullptr) : BusDevice("debug-port"), Shadowed_(Shadowed) {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;
  using Sink = std::function<void(uint8_t Byte)>;
  void SetSink(Sink Fn) { Sink_ = std::move(Fn); }
  const std::string &Text() const { return Text_; }

 private:
  AcpiPmBlock *Shadowed_;
  std::string Text_;
  Sink Sink_;
};

// Port 61h: speaker and timer-2 gate (bits 3:0, read-write) and the refresh
// toggle (bit 4), which flips every 15.085 us of virtual time; software
// counts its edges to time short delays.
class Port61 : public BusDevice {
 public:
  static constexpr uint64_t RefreshPeriodNs = 15085;
  explicit Port61(const VirtualClock &Clock) : BusDevice("port-61"), Clock_(Clock) {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

 private:
  const VirtualClock &Clock_;
  uint8_t Control_ = 0;
};

// Reset control register at CF9h.  A write that sets the reset-CPU bit (2)
// resets the machine: bit 1 asks for a hard reset, bit 3 for a full power
// cycle.  Each reset is recorded with the value and the virtual time.
class ResetPort : public BusDevice {
 public:
  static constexpr uint8_t SYS_RST = 0x02, RST_CPU = 0x04, FULL_RST = 0x08;
  struct Reset {
    uint8_t Value;
    uint64_t Time;
  };
  explicit ResetPort(const VirtualClock &Clock) : BusDevice("reset-port"), Clock_(Clock) {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;
  const std::vector<Reset> &Resets() const { return Resets_; }
  // Called (after the access completes) for each reset.
  void SetHandler(std::function<void(const Reset &)> Fn) { Handler_ = std::move(Fn); }
  const std::function<void(const Reset &)> &Handler() const { return Handler_; }
  // Set by the platform: runs Fn once the current bus access has finished.
  Deferrer Defer;

 private:
  const VirtualClock &Clock_;
  uint8_t Value_ = 0;
  std::vector<Reset> Resets_;
  std::function<void(const Reset &)> Handler_;
};

// APM control (B2h) and status (B3h): plain byte registers.  A write to B2h
// raises a software SMI with the value written, through the trigger the SMM
// core installs.
class ApmPorts : public BusDevice {
 public:
  static constexpr uint16_t Control = 0xB2, Status = 0xB3;
  ApmPorts() : BusDevice("apm-ports") {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;
  uint8_t ControlValue() const { return Control_; }
  uint8_t StatusValue() const { return Status_; }
  std::function<void(uint8_t)> Trigger;
  Deferrer Defer;

 private:
  uint8_t Control_ = 0;
  uint8_t Status_ = 0;
};

// The master (20h/21h) and slave (A0h/A1h) 8259s: initialisation words,
// the mask register, specific and non-specific end of interrupt, and OCW3
// selecting whether the command port reads the request or the in-service
// register.
class Pic8259Pair : public BusDevice {
 public:
  Pic8259Pair() : BusDevice("pic") {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

  // Models of interrupt sources: IRQ 0-15.
  void Request(uint8_t Irq);        // sets the request bit
  void Acknowledge(uint8_t Irq);    // request -> in service, as an INTA cycle would
  uint16_t InService() const { return static_cast<uint16_t>(Chip_[0].Isr | (Chip_[1].Isr << 8)); }
  uint16_t Requests() const { return static_cast<uint16_t>(Chip_[0].Irr | (Chip_[1].Irr << 8)); }
  uint16_t Masks() const { return static_cast<uint16_t>(Chip_[0].Imr | (Chip_[1].Imr << 8)); }
  uint8_t VectorBase(int Chip) const { return Chip_[Chip].VectorBase; }

 private:
  struct Chip {
    uint8_t Irr = 0, Isr = 0, Imr = 0xFF;
    uint8_t VectorBase = 0;
    uint8_t InitStep = 0;  // 0 = operating, 1-3 = expecting ICW2-ICW4
    bool NeedIcw4 = false;
    bool ReadIsr = false;
  };
  uint8_t ReadChip(Chip &C, bool DataPort);
  void WriteChip(Chip &C, bool DataPort, uint8_t Value);
  Chip Chip_[2];
};

}  // namespace Machine
