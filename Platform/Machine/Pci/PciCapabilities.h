// Standard and extended capability structures built from a description.
//
// Each structure gets the register masks its specification gives: control
// bits read-write, status bits write-1-to-clear, capability bits read-only.
#pragma once

#include <cstdint>
#include <vector>

#include "Pci/PciFunction.h"

namespace Machine {

struct CapabilityLayout {
  uint16_t PciExpress = 0;  // offset of the PCI Express capability, 0 = none
  Pci::PciePortType PortType = Pci::PciePortType::Endpoint;
};

// Lays the capabilities out in the order given: standard ones from 0x40 on,
// extended ones from 0x100 on, each list linked through its next pointers.
// Throws std::invalid_argument when they do not fit.
CapabilityLayout BuildCapabilities(PciFunction &Function, const std::vector<PciCapabilityDesc> &Capabilities);

// Defines the value and masks of a BAR at Offset (a 64-bit BAR takes Offset + 4 too).
void DefinePciBar(PciFunction &Function, uint16_t Offset, const PciBarDesc &Bar);

}  // namespace Machine
