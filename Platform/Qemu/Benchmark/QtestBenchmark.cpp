// Round trips over qtest: one per port or memory access, one per MiB of
// bulk transfer.  One QEMU serves every access benchmark; the enumeration
// benchmark starts one per run of the PCI bus driver.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "QemuMachine.h"
#include "QemuPciRun.h"

namespace {

Qemu::QemuMachine *Vm(benchmark::State &State)
{
  static std::unique_ptr<Qemu::QemuMachine> Machine = [] {
    if (!Qemu::QemuMachine::Available()) return std::unique_ptr<Qemu::QemuMachine>();
    Qemu::QemuOptions Options;
    Options.Devices = {"nvme,serial=bench,addr=4"};
    return std::make_unique<Qemu::QemuMachine>(Options);
  }();
  if (!Machine) State.SkipWithError("qemu-system-x86_64 is not installed");
  return Machine.get();
}

void Report(benchmark::State &State, Qemu::QtestBackend &Q)
{
  State.counters["round_trips_per_iter"] =
      benchmark::Counter(static_cast<double>(Q.RoundTrips()), benchmark::Counter::kAvgIterations);
}

void BM_PortRead(benchmark::State &State)
{
  auto *M = Vm(State);
  if (M == nullptr) return;
  auto &Q = M->Qtest();
  Q.ResetRoundTrips();
  for (auto _ : State) benchmark::DoNotOptimize(Q.Inb(0x61));
  Report(State, Q);
}
BENCHMARK(BM_PortRead);

void BM_ConfigReadCf8(benchmark::State &State)
{
  auto *M = Vm(State);
  if (M == nullptr) return;
  auto &Q = M->Qtest();
  Q.ResetRoundTrips();
  for (auto _ : State) benchmark::DoNotOptimize(Q.PciCf8Read(0, 4, 0, 0, 4));
  Report(State, Q);
}
BENCHMARK(BM_ConfigReadCf8);

void BM_ConfigReadEcam(benchmark::State &State)
{
  auto *M = Vm(State);
  if (M == nullptr) return;
  auto &Q = M->Qtest();
  uint64_t Address = M->EcamAddress(0, 4, 0, 0);
  Q.ResetRoundTrips();
  for (auto _ : State) benchmark::DoNotOptimize(Q.Readl(Address));
  Report(State, Q);
}
BENCHMARK(BM_ConfigReadEcam);

// A ROM-sized copy: per-dword reads against one bulk command.
void BM_Copy256KiB(benchmark::State &State)
{
  auto *M = Vm(State);
  if (M == nullptr) return;
  auto &Q = M->Qtest();
  std::vector<uint8_t> Buffer(256 << 10);
  bool Bulk = State.range(0) != 0;
  Q.ResetRoundTrips();
  for (auto _ : State) {
    if (Bulk) {
      Q.Read(0x1000000, Buffer.data(), Buffer.size());
    } else {
      for (size_t Offset = 0; Offset < Buffer.size(); Offset += 4) {
        uint32_t Value = Q.Readl(0x1000000 + Offset);
        benchmark::DoNotOptimize(Value);
      }
    }
  }
  Report(State, Q);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Buffer.size()));
}
BENCHMARK(BM_Copy256KiB)->Arg(1)->Arg(0)->ArgName("bulk")->Unit(benchmark::kMillisecond);

// One enumeration by the PCI bus driver's image (dispatch and every root
// bridge connected), QEMU's start and the platform's construction left out
// of the time.  Counters: qtest round trips per enumeration, and the
// functions the driver published.
const char *const EnumerationTopologies[] = {
    // The root complex with three endpoints.
    "e1000e,addr=3 nvme,addr=4,serial=b0 virtio-net-pci,addr=5,romfile=",
    // Root ports, a switch with two downstream ports, a PCIe-to-PCI bridge
    // with a PCI bridge behind it, and a second root bridge.
    "pcie-root-port,id=rp1,chassis=1,addr=2 nvme,bus=rp1,serial=b1 "
    "pcie-root-port,id=rp2,chassis=2,addr=3 x3130-upstream,id=up,bus=rp2 "
    "xio3130-downstream,id=dn1,bus=up,chassis=3,slot=1 xio3130-downstream,id=dn2,bus=up,chassis=4,slot=2 "
    "e1000e,bus=dn1 e1000e,bus=dn2 "
    "pcie-root-port,id=rp3,chassis=5,addr=4 pcie-pci-bridge,id=pcibr,bus=rp3 "
    "pci-bridge,id=br,bus=pcibr,addr=1,chassis_nr=6 e1000,bus=br,addr=2 "
    "pxb-pcie,id=pxb,bus_nr=0x40 pcie-root-port,id=rp4,bus=pxb,chassis=7 nvme,bus=rp4,serial=b2",
};

void BM_Enumerate(benchmark::State &State)
{
  if (!Qemu::QemuMachine::Available()) {
    State.SkipWithError("qemu-system-x86_64 is not installed");
    return;
  }
  uint64_t RoundTrips = 0;
  size_t Published = 0;
  for (auto _ : State) {
    State.PauseTiming();
    auto Run = std::make_unique<Qemu::QemuPciRun>(EnumerationTopologies[State.range(0)]);
    Run->Qtest().ResetRoundTrips();
    std::string Error;
    State.ResumeTiming();
    if (EFI_ERROR(Run->Enumerate(PCI_BUS_DXE_IMAGE, &Error))) {
      State.SkipWithError(Error.c_str());
      break;
    }
    State.PauseTiming();
    RoundTrips += Run->Qtest().RoundTrips();
    Published = Run->Published().size();
    Run.reset();
    State.ResumeTiming();
  }
  State.counters["round_trips_per_enumeration"] =
      benchmark::Counter(static_cast<double>(RoundTrips), benchmark::Counter::kAvgIterations);
  State.counters["functions"] = static_cast<double>(Published);
}
BENCHMARK(BM_Enumerate)->Arg(0)->Arg(1)->ArgName("topology")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
