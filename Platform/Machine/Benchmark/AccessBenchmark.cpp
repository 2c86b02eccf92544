// Cost of the accesses drivers make most: configuration reads through ECAM
// and through CF8h/CFCh (on the root bus and three bridges down), an absent
// function, a BAR register behind bridges, a chipset port and a CSR.
#include <benchmark/benchmark.h>

#include "PhysicalMemory.h"
#include "SimulatedPlatform.h"
#include "VirtualClock.h"

namespace {

using namespace Machine;
using namespace Machine::Pci;

// The machine under test: a leaf at 00:00.0, a bridge at 00:01.0, then a bridge at device 0 of bus
// 1 and of bus 2, and a second leaf at 03:00.0.
struct Bench {
  Bench()
  {
    auto &Root = Platform.Pci().AddRootBridge("pci0", 0, 0, 0x7F, {{0x1000, 0xFFFF}}, {{0x90000000, 0x9FFFFFFF}});
    PciFunctionDesc Port;
    Port.VendorId = 0x1E5A;
    Port.DeviceId = 1;
    Port.Bridge = true;
    PciCapabilityDesc Express;
    Express.Type = PciCapabilityDesc::Kind::PciExpress;
    PciFunctionDesc Leaf;
    Leaf.VendorId = 0x1E5A;
    Leaf.DeviceId = 2;
    Leaf.Bars[0] = {PciBarKind::Memory32, false, 0x1000};
    PciHost &Host = Platform.Pci();
    Host.Attach(Root.Bus, 0, 0, "host", Leaf);
    PciBusSegment *Bus = &Root.Bus;
    for (uint8_t Level = 1; Level <= 3; Level++) {
      PciBridge *Bridge = Host.Attach(*Bus, Level == 1 ? 1 : 0, 0, "bridge" + std::to_string(Level), Port)->AsBridge();
      // One dword holds the primary, secondary and subordinate bus numbers from the low byte up:
      // level 2 writes 0x030201. Subordinate is 3 at each level so that cycles for bus 3 pass
      // every bridge.
      Bridge->ConfigWrite(PCI_PRIMARY_BUS, 4, (Level - 1) | (Level << 8) | (3 << 16));
      // Base and limit are both 0x9000, which opens the 1 MiB window 0x90000000-0x900FFFFF.
      Bridge->ConfigWrite(PCI_MEMORY_BASE, 4, 0x90009000);
      Bridge->ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
      Bus = &Bridge->Secondary();
    }
    PciFunction *Deep = Host.Attach(*Bus, 0, 0, "leaf", Leaf);
    Deep->ConfigWrite(0x10, 4, 0x90000000);
    Deep->ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  }
  // Clock and Memory must stay declared before Platform, which is constructed from them.
  VirtualClock Clock;
  PhysicalMemory Memory;
  SimulatedPlatform Platform{Clock, Memory};
};

// Built on first use and shared by the benchmarks, so device state carries over from one to the
// next.
Bench &TheBench()
{
  static Bench Instance;
  return Instance;
}

void EcamRead(benchmark::State &State, uint8_t Bus, uint8_t Device)
{
  SimulatedPlatform &P = TheBench().Platform;
  // ECAM gives each bus 1 MiB and each device 32 KiB: bus 3 is at 0x80300000, device 9 of bus 0 at
  // 0x80048000.
  uint64_t Address = 0x80000000ULL + PciEcamOffset(Bus, Device, 0, 0);
  for (auto _ : State) benchmark::DoNotOptimize(P.MmioRead(Address, 4));
}

void ConfigPortRead(benchmark::State &State, uint8_t Bus, uint8_t Device)
{
  SimulatedPlatform &P = TheBench().Platform;
  for (auto _ : State) {
    // The address write is inside the loop, so an iteration times two port accesses.
    P.IoWrite(0xCF8, 4, PciCf8Address(Bus, Device, 0, 0));
    benchmark::DoNotOptimize(P.IoRead(0xCFC, 4));
  }
}

BENCHMARK_CAPTURE(EcamRead, RootBus, 0, 0);
BENCHMARK_CAPTURE(EcamRead, ThreeBridgesDown, 3, 0);
// Nothing is attached at device 9 of the root bus.
BENCHMARK_CAPTURE(EcamRead, AbsentFunction, 0, 9);
BENCHMARK_CAPTURE(ConfigPortRead, RootBus, 0, 0);
BENCHMARK_CAPTURE(ConfigPortRead, ThreeBridgesDown, 3, 0);

void BarRegisterBehindBridges(benchmark::State &State)
{
  SimulatedPlatform &P = TheBench().Platform;
  // Offset 10h in the BAR of the leaf on bus 3.
  for (auto _ : State) benchmark::DoNotOptimize(P.MmioRead(0x90000010, 4));
}
BENCHMARK(BarRegisterBehindBridges);

void UartLineStatus(benchmark::State &State)
{
  SimulatedPlatform &P = TheBench().Platform;
  for (auto _ : State) benchmark::DoNotOptimize(P.IoRead(0x3FD, 1));
}
BENCHMARK(UartLineStatus);

void CsrRead(benchmark::State &State)
{
  CsrSpace &Csr = TheBench().Platform.Csr();
  for (auto _ : State) benchmark::DoNotOptimize(Csr.ReadCsr(1, 0, 0x01004040));
}
BENCHMARK(CsrRead);

}  // namespace
