// A board whose PCI hierarchy is QEMU's: the boot on QEMU's device models.
//
// QEMU is started with the caller's -device list; the board keeps its
// processors, memory nodes and setup, but its RAM becomes QEMU's guest RAM
// (mapped at its own addresses) and its root bridges become QEMU's root
// buses (pcie.0 and every pxb-pcie), with q35-safe apertures and no
// simulated devices behind them.  The machine built for it answers
// configuration cycles (CF8/CFC and ECAM) and the apertures through QEMU;
// everything else (COM1, the PM block, APM and reset ports, RTC, the local
// APICs, legacy memory) stays simulated, so the boot's own services work
// as on the simulated board.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Board.h"
#include "HwBackend.h"
#include "QemuMachine.h"

namespace Qemu {

// Guest RAM for a board: the top of its RAM ranges, at most what q35 keeps
// below the ECAM window, in whole MiB.
uint64_t GuestRamSizeFor(const Machine::Board &Board);

// The board as QEMU has it: one RAM range [1 MiB, MappedLimit), TSEG moved
// to the top of it when it no longer fits, one root bridge per QEMU root
// bus (bus ranges up to the next root's first bus), apertures shared out
// among them: I/O 1000h-FFFFh, memory from the end of the ECAM window to
// FBFFFFFFh (below the I/O APIC and the flash) and 64 GiB from 32 GiB up.
// ExtraRoots names root buses QEMU has not reported (empty expander roots).
Machine::Board BoardFromQemu(const Machine::Board &Base, const std::vector<QmpPciFunction> &Pci,
                             uint64_t MappedLimit, const std::vector<uint8_t> &ExtraRoots = {});

// Sends each access to QEMU or to the simulated platform by address.
class SplitBackend : public Machine::PlatformBackend {
 public:
  SplitBackend(Machine::PlatformBackend &Qemu, Machine::PlatformBackend &Simulated, const Machine::Board &Board);

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override;
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override;
  void LegacyRead(uint32_t Address, void *Buffer, uint32_t Length) override;
  void LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length) override;

  bool QemuOwnsPort(uint16_t Port, uint8_t Width) const;
  bool QemuOwnsAddress(uint64_t Address) const;

 private:
  Machine::PlatformBackend &Qemu_;
  Machine::PlatformBackend &Simulated_;
  Machine::AddressRange Ecam_;
  Machine::AddressRange Pm_;
  std::vector<Machine::AddressRange> Io_;
  std::vector<Machine::AddressRange> Mmio_;
};

class BoardOnQemu {
 public:
  // Starts QEMU for the board with the device list (QemuTopology.h) and
  // the halt-loop ROM, and reads its PCI hierarchy.  Throws QemuError.
  BoardOnQemu(const std::string &DeviceList, const Machine::Board &Base);
  ~BoardOnQemu();
  BoardOnQemu(const BoardOnQemu &) = delete;
  BoardOnQemu &operator=(const BoardOnQemu &) = delete;

  const Machine::Board &Board() const { return Board_; }
  QemuMachine &Vm() { return *Vm_; }

  // Machine::BuildMachine for Board(), its RAM QEMU's guest RAM and its
  // clock following the host's (VirtualClock::FollowHost), as QEMU's
  // device models do.  Throws Machine::BoardError or QemuError.
  Machine::BuiltMachine BuildMachine();
  // Points the Hw* calls at the split backend; call after M.Install().
  // The backend is taken out again when this object is destroyed.
  void Install(Machine::BuiltMachine &M);

  // Lines for the boot log: QEMU's command line and its root buses.
  std::vector<std::string> Describe() const;

 private:
  std::unique_ptr<QemuMachine> Vm_;
  Machine::Board Board_;
  std::vector<QmpPciFunction> Pci_;
  std::unique_ptr<SplitBackend> Split_;
};

}  // namespace Qemu
