// The boot on QEMU's device models (--qemu "DEVICE ARGS").
//
// RunBoot calls StartQemuBoot after it has loaded the board.  With a device
// list it gets the running QEMU back and the board replaced by the board on
// QEMU (its PCI hierarchy QEMU's); it then builds the machine with
// OnQemu->BuildMachine() in place of Machine::BuildMachine(Board), and once
// the DXE platform is built (after BuiltMachine::Install) calls
// OnQemu->Install(Machine) and logs the lines of OnQemu->Describe().  The returned
// object must outlive the machine: declare it before the BootPlatform.
#pragma once

#include <memory>

#include "Options.h"
#include "QemuBoard.h"

namespace Boot {

// Null when Opts.Qemu is empty (the simulated board).  Throws
// Qemu::QemuError (QEMU missing or refusing the devices, a bad list).
std::unique_ptr<Qemu::BoardOnQemu> StartQemuBoot(const Options &Opts, Machine::Board *Board);

// QEMU's own view of the PCI hierarchy after the boot (its query-pci
// reply) into Path, to check the firmware's against.  False with Error
// set when QEMU does not answer or the file cannot be written.
bool WriteQemuPciView(Qemu::BoardOnQemu &OnQemu, const std::string &Path, std::string *Error);

}  // namespace Boot
