// The PCI tree after a boot, as out/pci.json holds it, and the checks every
// placement must pass.
//
// One entry per function that a configuration cycle reaches once the boot
// is done, read from the hardware: location, ids, class code, header type,
// command register, every BAR that the function implements (index 0-5, the
// expansion ROM as index 6) with its base as programmed (0: not assigned)
// and its length, and for a PCI-to-PCI bridge its bus numbers and its three
// windows (length 0 when closed).  "state" says what the PCI bus driver did
// with it: "started" (it has a PCI I/O handle), "claimed" (it has a handle,
// and a board hook claimed it during the scan, so the driver left its
// decoding as the hook set it), or "dropped" (no PCI I/O handle: the driver
// dropped it for lack of resources, skipped it, or it sits below a dropped
// bridge).
#pragma once

#include <Uefi/UefiSpec.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Machine {
class PciHost;
}

namespace Boot {

nlohmann::json DescribePciTree(const Machine::PciHost &Pci, EFI_BOOT_SERVICES *Bs);

// The problems of a tree (empty when it is sound): every placed BAR aligned
// to its length and inside the window of its type of the bridge above it
// (or the root bridge's apertures), BARs and windows on one bus disjoint,
// windows nested in the windows above, bus ranges nested and disjoint, and
// every BAR of a started function placed.
std::vector<std::string> CheckPciTree(const nlohmann::json &Tree);

}  // namespace Boot
