#include "QemuBoot.h"

namespace Boot {

std::unique_ptr<Qemu::BoardOnQemu> StartQemuBoot(const Options &Opts, Machine::Board *Board)
{
  if (Opts.Qemu.empty()) {
    return nullptr;
  }
  auto OnQemu = std::make_unique<Qemu::BoardOnQemu>(Opts.Qemu, *Board);
  *Board = OnQemu->Board();
  return OnQemu;
}

}  // namespace Boot
