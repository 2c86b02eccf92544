// The PCI hierarchy: root bridges, their buses, PCI-to-PCI bridges and the
// functions behind them, and the two ways software reaches configuration
// space (ports CF8h/CFCh and the memory-mapped ECAM window).
//
// Configuration cycles are routed as hardware routes them: a root bridge
// takes the buses of its range; a bus number equal to a bridge's secondary
// bus becomes a type-0 cycle on that bus, one up to its subordinate bus is
// passed further down.  A function nobody answers for reads all ones.
// Memory and I/O cycles go down through the bridge windows to the BAR that
// decodes them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bus/AddressBus.h"
#include "Pci/PciFunction.h"

namespace Machine {

struct AddressRange {
  uint64_t Base = 0;
  uint64_t Limit = 0;  // inclusive
  bool Contains(uint64_t Address) const { return Address >= Base && Address <= Limit; }
};

// The functions physically attached to one bus (whatever number software
// gives it).  Owns them.
class PciBusSegment {
 public:
  // Attaches Function at Device/Function; throws when the place is taken.
  PciFunction *Add(uint8_t Device, uint8_t Function, std::unique_ptr<PciFunction> Model);
  PciFunction *At(uint8_t DevFn) const { return Slots_[DevFn].get(); }
  const std::vector<PciFunction *> &Present() const { return Present_; }

 private:
  std::array<std::unique_ptr<PciFunction>, 256> Slots_{};
  std::vector<PciFunction *> Present_;
};

class PciBridge : public PciFunction {
 public:
  PciBridge(std::string Name, const PciFunctionDesc &Desc, const VirtualClock *Clock = nullptr);
  PciBridge *AsBridge() override { return this; }

  uint8_t PrimaryBus() const { return static_cast<uint8_t>(Peek(Pci::PCI_PRIMARY_BUS, 1)); }
  uint8_t SecondaryBus() const { return static_cast<uint8_t>(Peek(Pci::PCI_SECONDARY_BUS, 1)); }
  uint8_t SubordinateBus() const { return static_cast<uint8_t>(Peek(Pci::PCI_SUBORDINATE_BUS, 1)); }
  PciBusSegment &Secondary() { return Secondary_; }

  // The windows as programmed (Base > Limit when closed).
  AddressRange IoWindow() const;
  AddressRange MemoryWindow() const;
  AddressRange PrefetchableWindow() const;

  // Whether anything below is reachable: not while secondary bus reset is
  // asserted, nor while the link of a PCI Express port is down.
  bool ForwardsDownstream() const;
  bool ForwardsMemory(uint64_t Address) const;
  bool ForwardsIo(uint64_t Address) const;
  // A PCI Express port's secondary bus has only device 0 unless ARI
  // forwarding is on.
  bool ForwardsDevice(uint8_t Device) const;

  void Reset() override;

 protected:
  // Releasing secondary bus reset (bridge control bit 6) resets everything below.
  void AfterConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) override;

 private:
  PciBusSegment Secondary_;
  bool BusResetAsserted_ = false;
};

struct PciLocation {
  uint16_t Segment = 0;
  uint8_t Bus = 0;
  uint8_t Device = 0;
  uint8_t Function = 0;
};

class PciHost {
 public:
  struct RootBridge {
    std::string Name;
    uint16_t Segment = 0;
    uint8_t BusBase = 0;
    uint8_t BusLimit = 0xFF;
    std::vector<AddressRange> IoWindows;
    std::vector<AddressRange> MmioWindows;
    PciBusSegment Bus;
  };

  explicit PciHost(const VirtualClock *Clock = nullptr) : Clock_(Clock) {}

  // Throws std::invalid_argument when its bus range overlaps another root bridge's.
  RootBridge &AddRootBridge(std::string Name, uint16_t Segment, uint8_t BusBase, uint8_t BusLimit,
                            std::vector<AddressRange> IoWindows, std::vector<AddressRange> MmioWindows);
  const std::vector<std::unique_ptr<RootBridge>> &RootBridges() const { return Roots_; }

  // Builds a function model (a PciBridge when Desc.Bridge) and attaches it.
  PciFunction *Attach(PciBusSegment &Bus, uint8_t Device, uint8_t Function, const std::string &Name,
                      const PciFunctionDesc &Desc);

  // The function that a configuration cycle to Bus/Device/Function reaches, or nullptr.
  PciFunction *Locate(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function) const;
  uint32_t ConfigRead(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, uint8_t Width);
  void ConfigWrite(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, uint8_t Width,
                   uint32_t Value);

  // The function whose BAR (or ROM) decodes Address, or nullptr.
  PciFunction *DecodeMemory(uint64_t Address) const;
  PciFunction *DecodeIo(uint64_t Address) const;

  void ForEachFunction(const std::function<void(PciFunction &)> &Visit) const;
  // Every function a configuration cycle reaches now, with the address that
  // reaches it (bus numbers as software programmed them), in bus order.
  void ForEachReachable(const std::function<void(const PciLocation &, PciFunction &)> &Visit) const;
  const VirtualClock *Clock() const { return Clock_; }

 private:
  const VirtualClock *Clock_;
  std::vector<std::unique_ptr<RootBridge>> Roots_;
};

// The ECAM window: 1 MiB of configuration space per bus.
class PciEcam : public BusDevice {
 public:
  PciEcam(PciHost &Host, uint16_t Segment, uint64_t Base, uint16_t BusCount)
      : BusDevice("pci-ecam"), Host_(Host), Segment_(Segment), Base_(Base), BusCount_(BusCount) {}
  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return uint64_t{BusCount_} << 20; }
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;

 private:
  PciHost &Host_;
  uint16_t Segment_;
  uint64_t Base_;
  uint16_t BusCount_;
};

// Configuration mechanism #1: the address latch at CF8h (dword accesses
// only; bit 31 enables) and the data window CFCh-CFFh.
class PciConfigPorts : public BusDevice {
 public:
  static constexpr uint16_t AddressPort = 0xCF8;
  static constexpr uint16_t DataPort = 0xCFC;
  explicit PciConfigPorts(PciHost &Host) : BusDevice("pci-cf8"), Host_(Host) {}
  uint64_t Read(uint64_t Address, uint8_t Width) override;
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override;
  uint32_t Latch() const { return Latch_; }

 private:
  PciHost &Host_;
  uint32_t Latch_ = 0;
};

}  // namespace Machine
