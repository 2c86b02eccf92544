#include "QemuBoot.h"

#include <fstream>
#include <functional>

#include "Pci/PciTopology.h"
#include "PciTree.h"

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

namespace {

// The standard header of a type-0 or type-1 function: ids, command,
// class, BARs, bus numbers, windows, ROM and bridge control.
constexpr uint16_t HeaderBytes = 0x40;

Machine::PciBarDesc BarDesc(const Qemu::QmpPciRegion &R)
{
  Machine::PciBarDesc D;
  D.Kind = R.Io ? Machine::PciBarKind::Io : R.Memory64 ? Machine::PciBarKind::Memory64 : Machine::PciBarKind::Memory32;
  D.Prefetchable = R.Prefetchable;
  D.Size = R.Size;
  return D;
}

// A model of QEMU's hierarchy as it stands: each function QEMU reports,
// attached where QEMU has it, its header copied from QEMU, so that the
// simulation's tree description reads it as it reads its own devices.
void Mirror(Machine::PciHost &Host, Machine::PciBusSegment &Segment, uint8_t Bus, uint8_t Root,
            const std::vector<Qemu::QmpPciFunction> &Functions, Qemu::QemuMachine &Vm)
{
  for (const Qemu::QmpPciFunction &F : Functions) {
    if (F.RootBus != Root || F.Bus != Bus) continue;
    uint32_t Header[HeaderBytes / 4];
    for (uint16_t Dword = 0; Dword < HeaderBytes / 4; Dword++) {
      Header[Dword] = Vm.Qtest().Readl(Vm.EcamAddress(F.Bus, F.Slot, F.Function, 4 * Dword));
    }
    Machine::PciFunctionDesc Desc;
    Desc.VendorId = F.VendorId;
    Desc.DeviceId = F.DeviceId;
    Desc.ClassCode = Header[2] >> 8;
    Desc.Bridge = F.Bridge.has_value();
    for (const Qemu::QmpPciRegion &R : F.Regions) {
      if (R.Size == 0) continue;
      if (R.Bar == 6) {
        Desc.RomSize = static_cast<uint32_t>(R.Size);
      } else if (R.Bar < Desc.Bars.size()) {
        Desc.Bars[R.Bar] = BarDesc(R);
      }
    }
    std::string Name = F.QdevId.empty() ? F.ClassName : F.QdevId;
    Machine::PciFunction *Model = Host.Attach(Segment, F.Slot, F.Function, Name, Desc);
    for (uint16_t Dword = 0; Dword < HeaderBytes / 4; Dword++) Model->Poke(4 * Dword, 4, Header[Dword]);
    // Below a bridge that has no bus number yet nothing is reachable.
    if (F.Bridge && F.Bridge->Secondary > Bus) {
      Mirror(Host, Model->AsBridge()->Secondary(), F.Bridge->Secondary, Root, Functions, Vm);
    }
  }
}

}  // namespace

nlohmann::json DescribeQemuPciTree(Qemu::BoardOnQemu &OnQemu, EFI_BOOT_SERVICES *Bs, std::string *Error)
{
  auto WithRoots = [&] {
    auto Host = std::make_unique<Machine::PciHost>();
    for (const Machine::BoardRootBridge &R : OnQemu.Board().RootBridges) {
      Host->AddRootBridge(R.Name, R.Segment, R.BusBase, R.BusLimit, R.Io, R.Mmio);
    }
    return Host;
  };
  std::unique_ptr<Machine::PciHost> Host = WithRoots();
  try {
    std::vector<Qemu::QmpPciFunction> Functions = OnQemu.Vm().Qmp().QueryPci();
    for (const auto &Root : Host->RootBridges()) {
      Mirror(*Host, Root->Bus, Root->BusBase, Root->BusBase, Functions, OnQemu.Vm());
    }
  } catch (const std::exception &E) {
    // Half a mirror would describe a tree that is not there.
    *Error = std::string("QEMU's PCI tree: ") + E.what();
    Host = WithRoots();
  }
  return DescribePciTree(*Host, Bs);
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
  if (!Out) {
    *Error = "cannot write " + Path;
    return false;
  }
  return true;
}

}  // namespace Boot
