// The board vendor's PCI records of a board description: what the boot
// runner hands the PCI bus driver through the board PCI data protocol.
#pragma once

#include "Board.h"
#include "PciHostBridge.h"
#include "PciStandIns.h"

#include <vector>

namespace Boot {

// One host record, one embedded root-bridge record per root bridge ("PCI0",
// "PCI1", ...) and, below them, a record for every function the board
// gives wiring for (on-board devices and bridges, and slots).
std::vector<Dxe::PciHostBridge::RootBridgeDesc> RootBridgeDescriptions(const Machine::Board &Board);
void AddBoardPciRecords(Board::BoardPciDataStandIn &Data, const Machine::Board &Board);

}  // namespace Boot
