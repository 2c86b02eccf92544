// The simulated server's platform side: the I/O port bus, the memory bus
// (fixed MMIO such as the ECAM window and the local APIC page, then RAM and
// the legacy region, then what the PCI hierarchy decodes), PCI
// configuration space, the processors' CSR register files, the chipset
// devices and the legacy memory below 1 MiB.
//
// Accesses from any thread are serialised by one platform lock, except for
// devices that lock for themselves (BusDevice::Serialised).  Side
// effects that re-enter the machine from outside the access (a software
// SMI raised by a write to port B2h, a reset, a sleep request) are run
// after the access has released the lock, as the hardware takes them after
// the instruction that caused them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Library/PlatformFixedPcds.h>

#include "Bus/AddressBus.h"
#include "Chipset/AcpiPm.h"
#include "Chipset/Kbc8042.h"
#include "Chipset/Rtc.h"
#include "Chipset/SuperIo.h"
#include "Chipset/SystemPorts.h"
#include "Chipset/Uart16550.h"
#include "Csr/CsrSpace.h"
#include "HwBackend.h"
#include "Pci/PciTopology.h"

namespace Machine {

class PhysicalMemory;
class VirtualClock;

struct PlatformOptions {
  uint64_t EcamBase = FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS;
  uint16_t EcamBusCount = 256;
  uint16_t Com1Base = FIXED_PCD_COM1_BASE;
  int64_t WallClockBase = 1767225600;  // 2026-01-01 00:00:00 UTC at power-on
  uint8_t Sockets = 2;
};

class SimulatedPlatform : public PlatformBackend {
 public:
  SimulatedPlatform(VirtualClock &Clock, PhysicalMemory &Memory, const PlatformOptions &Options = {});
  ~SimulatedPlatform() override;
  SimulatedPlatform(const SimulatedPlatform &) = delete;
  SimulatedPlatform &operator=(const SimulatedPlatform &) = delete;

  // PlatformBackend.
  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override;
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override;
  void LegacyRead(uint32_t Address, void *Buffer, uint32_t Length) override;
  void LegacyWrite(uint32_t Address, const void *Buffer, uint32_t Length) override;

  // Configuration cycles by geometry (segment 0), as the chipset would run them.
  uint32_t PciRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, uint8_t Width);
  void PciWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, uint8_t Width, uint32_t Value);

  // Adding devices.  Map* throw std::invalid_argument when the range is taken.
  void MapIo(uint16_t Base, uint32_t Length, BusDevice &Device);
  void MapMmio(uint64_t Base, uint64_t Length, BusDevice &Device);
  template <class T>
  T &Adopt(std::unique_ptr<T> Device)
  {
    T &Ref = *Device;
    Owned_.push_back(std::move(Device));
    return Ref;
  }
  SuperIo &AddSuperIo(const SuperIoDesc &Desc);
  LpcBridge &AddLpcBridge(PciBusSegment &Bus, uint8_t Device, uint8_t Function, const std::string &Name,
                          const PciFunctionDesc &Desc);

  AddressBus &IoBus() { return Io_; }
  AddressBus &MmioBus() { return Mmio_; }
  PciHost &Pci() { return Pci_; }
  PciEcam &Ecam() { return *Ecam_; }
  CsrSpace &Csr() { return Csr_; }
  Uart16550 &Com1() { return *Com1_; }
  DebugPort &Debug() { return *Debug_; }
  AcpiPmBlock &PmBlock() { return *Pm_; }
  Rtc &RtcCmos() { return *Rtc_; }
  Port61 &NmiStatus() { return *Port61_; }
  ResetPort &Reset() { return *Reset_; }
  ApmPorts &Apm() { return *Apm_; }
  Pic8259Pair &Pic() { return *Pic_; }
  Kbc8042 &Kbc() { return *Kbc_; }
  LpcBridge *Lpc() { return Lpc_; }
  const std::vector<SuperIo *> &SuperIoChips() const { return SuperIo_; }
  VirtualClock &Clock() { return Clock_; }
  PhysicalMemory &Memory() { return Memory_; }
  const PlatformOptions &Options() const { return Options_; }

  // A write to port B2h raises a software SMI with the byte written.
  void SetSmiTrigger(std::function<void(uint8_t Command)> Trigger);
  void SetResetHandler(std::function<void(const ResetPort::Reset &)> Handler);
  // SLP_EN written to PM1_CNT with the sleep type.
  void SetSleepHandler(std::function<void(uint8_t SleepType)> Handler);

  // Runs Fn after the bus access in progress on this thread has finished
  // (at once when none is).
  void Defer(std::function<void()> Fn);

  // Access counts of a device by name (zero for an unknown name), and of all.
  AccessCounts Counts(std::string_view Name);
  std::vector<std::pair<std::string, AccessCounts>> AllCounts();
  void ResetCounts();

  std::recursive_mutex &Lock() { return Lock_; }

 private:
  class Access;
  void Register(BusDevice &Device);
  // The MMIO device at Address when it does its own locking (counted), else nullptr.
  BusDevice *FindUnserialised(uint64_t Address, bool Write);

  VirtualClock &Clock_;
  PhysicalMemory &Memory_;
  PlatformOptions Options_;
  std::recursive_mutex Lock_;
  AddressBus Io_;
  AddressBus Mmio_;
  PciHost Pci_;
  CsrSpace Csr_;
  std::vector<std::unique_ptr<BusDevice>> Owned_;
  std::vector<BusDevice *> Devices_;
  PciEcam *Ecam_;
  PciConfigPorts *ConfigPorts_;
  Uart16550 *Com1_;
  DebugPort *Debug_;
  AcpiPmBlock *Pm_;
  Rtc *Rtc_;
  Port61 *Port61_;
  ResetPort *Reset_;
  ApmPorts *Apm_;
  Pic8259Pair *Pic_;
  Kbc8042 *Kbc_;
  LpcBridge *Lpc_ = nullptr;
  std::vector<SuperIo *> SuperIo_;
};

}  // namespace Machine
