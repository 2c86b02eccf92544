// The xAPIC page (0xFEE00000..0xFEE00FFF) as a device on the platform's
// memory bus: each access reaches the local APIC of the processor making it.
#pragma once

#include "Bus/AddressBus.h"
#include "Processors.h"
#include "SimulatedPlatform.h"

namespace Machine {

class LocalApicMmio : public BusDevice {
 public:
  explicit LocalApicMmio(Processors &Cpus) : BusDevice("local-apic"), Cpus_(Cpus) {}
  uint64_t Read(uint64_t Address, uint8_t Width) override { return Cpus_.ApicMmioRead(Address, Width); }
  void Write(uint64_t Address, uint8_t Width, uint64_t Value) override { Cpus_.ApicMmioWrite(Address, Width, Value); }

  // Maps the page on Platform's memory bus; the platform owns the device.
  static LocalApicMmio &MapOn(SimulatedPlatform &Platform, Processors &Cpus)
  {
    auto &Device = Platform.Adopt(std::make_unique<LocalApicMmio>(Cpus));
    Platform.MapMmio(Processors::XApicMmioBase, Processors::XApicMmioSize, Device);
    return Device;
  }

 private:
  Processors &Cpus_;
};

}  // namespace Machine
