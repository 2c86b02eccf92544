/*
 * Puts a boot on QEMU's device models when device arguments are given, and can write QEMU's own
 * PCI listing to a file.
 */
#include "QemuBoot.h"

#include <fstream>

namespace Boot {

std::unique_ptr<Qemu::BoardOnQemu> StartQemuBoot(const Options &Opts, Machine::Board *Board)
{
  if (Opts.Qemu.empty()) {
    return nullptr;
  }
  // Built from the caller's board before that board is overwritten.
  auto OnQemu = std::make_unique<Qemu::BoardOnQemu>(Opts.Qemu, *Board);
  *Board = OnQemu->Board();
  return OnQemu;
}

bool WriteQemuPciView(Qemu::BoardOnQemu &OnQemu, const std::string &Path, std::string *Error)
{
  std::string Text;
  try {
    Text = OnQemu.Vm().Qmp().Execute("query-pci").dump(2) + "\n";
  } catch (const Qemu::QemuError &E) {
    *Error = std::string("QEMU's PCI view: ") + E.what();
    return false;
  }
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  // Tested after writing, so a failed open is reported here too.
  if (!Out) {
    *Error = "cannot write " + Path;
    return false;
  }
  return true;
}

}  // namespace Boot
