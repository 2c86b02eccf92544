// A q35 machine of QEMU's, run as a child process whose device models
// answer the firmware's hardware accesses.
//
// QEMU is started with its RAM in a shared file, a qtest socket (the
// accesses) and a QMP socket (QEMU's own view of the machine), all in a
// private temporary folder.  No firmware of QEMU's runs: the guest is either
// held stopped (-S) or runs the project's halt-loop ROM, which some device
// models need because their timers only run while the guest runs.  The
// guest RAM from 1 MiB up is mapped into this process at its own physical
// addresses, so DMA structures the firmware builds need no translation.
//
// Before returning, the constructor programs what the platform
// initialisation before this firmware would have: the MCH's PCIEXBAR to the
// board's ECAM base, and the ICH9 LPC's ACPI base so that the PM timer
// answers at PmBase + 8.
//
// QEMU is ended by its process id when the object is destroyed and when
// the constructor fails; the child also dies with the thread that started
// it (parent-death signal), so a test process that crashes leaves no QEMU
// behind.  Every wait for QEMU (start, connect, reply) is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Library/PlatformFixedPcds.h>

#include "LineChannel.h"
#include "PhysicalMemory.h"
#include "QmpClient.h"
#include "QtestBackend.h"

namespace Qemu {

enum class GuestStart {
  Stopped,   // -S: no instruction runs; enough for PCI and most DMA models
  HaltLoop,  // the halt-loop ROM as -bios: the guest runs, device timers tick
};

struct QemuOptions {
  // Guest RAM from address 0.  At most 2 GiB, so that q35 puts all of it
  // below the ECAM window at 2 GiB; a multiple of 1 MiB.
  uint64_t RamSize = 256ull << 20;
  // One entry per -device argument, e.g. "nvme,serial=1,addr=4".
  std::vector<std::string> Devices;
  // One entry per -object argument (memory backends for devices).
  std::vector<std::string> Objects;
  GuestStart Start = GuestStart::Stopped;
  uint64_t EcamBase = FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS;
  uint16_t PmBase = FIXED_PCD_ACPI_PM_BASE;
  // Map the guest RAM into this process.  MapInto names the memory to map
  // it into (the machine's own); without one the object keeps its own.
  bool MapRam = true;
  Machine::PhysicalMemory *MapInto = nullptr;
  std::chrono::milliseconds StartTimeout{15000};
  // Once the machine is up; the greeting, the handshake and the start-up
  // programming may take up to StartTimeout on a loaded host.
  std::chrono::milliseconds ReplyTimeout{5000};
};

class QemuMachine {
 public:
  static constexpr const char *Executable = "qemu-system-x86_64";
  static constexpr uint64_t MaxRamSize = 2ull << 30;
  static constexpr uint32_t HaltLoopRomSize = 0x10000;

  // Throws QemuError, with the end of QEMU's own messages where it said any.
  explicit QemuMachine(const QemuOptions &Options);
  ~QemuMachine();
  QemuMachine(const QemuMachine &) = delete;
  QemuMachine &operator=(const QemuMachine &) = delete;

  // The full path of the QEMU executable on PATH, or empty.
  static std::string FindExecutable();
  static bool Available() { return !FindExecutable().empty(); }

  // 64 KiB of HLT with cli; hlt; jmp back at the reset vector (offset FFF0h).
  static std::vector<uint8_t> HaltLoopRom();

  // Maps the guest RAM from 1 MiB up into Memory at its own addresses
  // (once; for a machine started without MapRam).  Throws QemuError.
  void MapGuestRam(Machine::PhysicalMemory &Memory);

  // The ECAM address of a configuration register.
  uint64_t EcamAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register) const
  {
    return Options_.EcamBase + (uint64_t{Bus} << 20 | uint64_t(Device & 0x1F) << 15 | uint64_t(Function & 7) << 12 |
                                (Register & 0xFFFu));
  }

  QtestBackend &Qtest() { return *Qtest_; }
  QmpClient &Qmp() { return *Qmp_; }
  // The process memory the guest RAM is mapped into (null without MapRam).
  Machine::PhysicalMemory *Memory() { return Memory_; }
  // The guest RAM range mapped at its own address: [MappedBase, MappedLimit).
  uint64_t MappedBase() const { return MappedBase_; }
  uint64_t MappedLimit() const { return MappedLimit_; }
  const QemuOptions &Options() const { return Options_; }
  pid_t Pid() const;
  const std::vector<std::string> &CommandLine() const { return CommandLine_; }
  // The private folder of sockets, RAM file, ROM and QEMU's log.
  std::string Folder() const;
  // What QEMU wrote to stdout and stderr so far.
  std::string Log() const;

 private:
  class Process;
  class TempFolder;

  void Program();

  QemuOptions Options_;
  std::vector<std::string> CommandLine_;
  std::unique_ptr<TempFolder> Folder_;
  std::unique_ptr<Process> Child_;
  std::unique_ptr<QtestBackend> Qtest_;
  std::unique_ptr<QmpClient> Qmp_;
  std::unique_ptr<Machine::PhysicalMemory> OwnMemory_;
  Machine::PhysicalMemory *Memory_ = nullptr;
  struct OwnedFd {
    int Fd = -1;
    ~OwnedFd();
  } Ram_;
  uint64_t MappedBase_ = 0;
  uint64_t MappedLimit_ = 0;
};

}  // namespace Qemu
