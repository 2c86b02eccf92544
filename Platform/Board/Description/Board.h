// The board description: what a simulated server is made of.
//
// A board is read from JSON (Board::Load) or taken from the description
// compiled into the program (Board::Default); BuildMachine turns it into a
// running machine: RAM mapped at its physical addresses, the PCI hierarchy,
// the chipset devices and the processors' register files.  Every number in
// the JSON may be written as an integer or as a string: decimal, 0x-hex, or
// with a KiB/MiB/GiB/TiB suffix.  A bad file is refused with the path of
// the field and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Library/PlatformFixedPcds.h>
#include <nlohmann/json.hpp>

#include "PhysicalMemory.h"
#include "SimulatedPlatform.h"
#include "Processors.h"
#include "Topology.h"
#include "VirtualClock.h"

namespace Machine {

class BoardError : public std::runtime_error {
 public:
  BoardError(std::string Field, std::string Reason)
      : std::runtime_error(Field + ": " + Reason), Field_(std::move(Field)), Reason_(std::move(Reason))
  {
  }
  const std::string &Field() const { return Field_; }
  const std::string &Reason() const { return Reason_; }

 private:
  std::string Field_;
  std::string Reason_;
};

struct BoardDimm {
  uint8_t Slot = 0;
  uint64_t Size = 0;  // bytes
  uint8_t Ranks = 1;
  std::string Type = "DDR4";
  uint16_t Speed = 2133;  // MT/s
  bool X4 = false;
  uint16_t VendorId = 0;  // JEDEC manufacturer code
};

struct BoardChannel {
  uint8_t Channel = 0;
  std::vector<BoardDimm> Dimms;
};

struct BoardMemoryNode {
  uint8_t Socket = 0;
  uint8_t Controller = 0;
  bool Enabled = true;
  std::vector<BoardChannel> Channels;
  uint8_t Node() const { return static_cast<uint8_t>(Socket * 2 + Controller); }
};

struct BoardMemory {
  std::vector<RamRange> Ram;  // what the host maps
  uint64_t TsegBase = 0;
  uint64_t TsegSize = 0;
  std::vector<BoardMemoryNode> Nodes;
};

// The board vendor's interrupt wiring of an on-board device or a slot, as
// the firmware's board PCI records carry it.  Pins are INTA to INTD.
struct BoardPciRouting {
  struct PirqPin {
    uint8_t Link = 0;         // the chipset's PIRQ link value; 0: pin not wired
    uint16_t IrqBitmap = 0;   // ISA IRQs the link may be steered to
  };
  bool Slot = false;          // a slot (wiring of the device plugged in) rather than an on-board device
  uint8_t SlotNumber = 0;     // the physical slot number, for a slot
  PirqPin Pirq[4];
  uint8_t Apic[4][2] = {};    // the I/O APIC input and the I/O APIC's id of each pin; input 0: not wired
};

struct BoardPciDevice {
  std::string Name;
  uint8_t Device = 0;
  uint8_t Function = 0;
  std::string Role;     // "Lpc" for the LPC bridge; empty for a plain model
  PciFunctionDesc Config;  // ids, class, BARs, ROM size, capabilities, link
  std::string RomFile;  // relative to the board file's folder
  std::vector<BoardPciDevice> Devices;  // behind a bridge
  bool HasRouting = false;  // the board has a PCI record for this function
  BoardPciRouting Routing;
};

struct BoardRootBridge {
  std::string Name;
  uint16_t Segment = 0;
  uint8_t Socket = 0;
  uint8_t BusBase = 0;
  uint8_t BusLimit = 0xFF;
  std::vector<AddressRange> Io;
  std::vector<AddressRange> Mmio;
  std::vector<BoardPciDevice> Devices;
};

struct BoardChipset {
  uint64_t EcamBase = FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS;
  uint16_t EcamBuses = 256;
  uint16_t PmBase = FIXED_PCD_ACPI_PM_BASE;
  uint16_t Com1Base = FIXED_PCD_COM1_BASE;
  int64_t WallClock = 1767225600;  // seconds since 1970 at power-on
  uint16_t EbdaSegment = 0x9FC0;
  uint8_t EbdaSizeKiB = 1;
  std::vector<SuperIoDesc> SuperIo;
};

struct BoardSetupOverride {
  uint32_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

struct Board {
  // Size of the platform configuration record the overrides apply to.
  static constexpr uint32_t SetupRecordSize = 5468;

  std::string Name;
  ProcessorTopology Processors;  // sockets, cores, threads and what CPUID reports
  BoardMemory Memory;
  std::vector<BoardRootBridge> RootBridges;
  BoardChipset Chipset;
  std::vector<BoardSetupOverride> SetupOverrides;
  nlohmann::json UsbDevices = nlohmann::json::array();  // kept as given
  std::string BaseDir;  // where relative file names are looked up

  // Throw BoardError.
  static Board Load(const std::string &Path);
  static Board Parse(const std::string &Text, const std::string &BaseDir = ".");
  static Board FromJson(const nlohmann::json &Json, const std::string &BaseDir = ".");
  static Board Default();
  static const char *DefaultJson();

  nlohmann::json ToJson() const;
  // A few lines for the boot log: processors, memory nodes and DIMMs, root
  // bridges and the PCI functions behind them.
  std::string Describe() const;

};

// A machine built from a board.  Members are destroyed platform first, then
// the processors, memory and the clock.
struct BuiltMachine {
  std::unique_ptr<VirtualClock> Clock;
  std::unique_ptr<PhysicalMemory> Memory;
  std::unique_ptr<Processors> Cpus;
  std::unique_ptr<SimulatedPlatform> Platform;

  // Makes this machine answer the Hw* calls of driver code.  Each part
  // takes itself out again when it is destroyed.
  void Install() const
  {
    SetPlatformBackend(Platform.get());
    SetCpuBackend(Cpus.get());
  }
};

// Maps RAM, creates the processors and the platform with its devices (the
// xAPIC page routed to the processors).  Throws BoardError (a ROM
// file that cannot be read, RAM the host cannot map, a device model that
// refuses its description).
BuiltMachine BuildMachine(const Board &Description);

}  // namespace Machine
