// Round trips over qtest: one per port or memory access, one per MiB of
// bulk transfer.  One QEMU serves every benchmark.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "QemuMachine.h"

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

}  // namespace
