// The first Start of the PCI bus driver on trees of 32, 128 and 512
// functions: the scan, the aggregation, the submission to the host bridge,
// the placement and the programming.  Counters: configuration accesses in
// all and per function, and the submissions made.  The retry case has the
// host bridge refuse ten submissions, each answered by the board letting
// one device go.
#include <benchmark/benchmark.h>

#include "PciBus.h"
#include "Test/DriverReset.h"

#include <Core.h>
#include <MemoryServices.h>
#include <PciHostBridge.h>
#include <PciStandIns.h>
#include <SimulatedPlatform.h>
#include <StatusCodeRecorder.h>
#include <VariableStore.h>

#include <memory>
#include <optional>

namespace {

using namespace Machine;

constexpr uint64_t RAM_BASE = 0x10000000;
constexpr uint64_t RAM_SIZE = 0x04000000;
constexpr unsigned FUNCTIONS_PER_BRIDGE = 16;  // the bridge and 15 endpoints below it

using PciBusTest::ResetDriver;
// One machine and DXE environment: Functions / 16 bridges on the root bus,
// each with 15 single-function endpoints with one 64 KB memory BAR.
struct Environment {
  explicit Environment(unsigned Functions, unsigned Refusals)
  {
    ResetDriver();
    Ram.Map(RAM_BASE, RAM_SIZE);
    Memory.AddFreeRange(RAM_BASE, RAM_SIZE);
    TheCore.emplace(Clock, Memory, Variables);
    Bs = TheCore->BootServices();
    Platform = std::make_unique<SimulatedPlatform>(Clock, Ram);
    SetPlatformBackend(Platform.get());
    auto &Root = Platform->Pci().AddRootBridge("pci0", 0, 0x00, 0xFF, {{0x1000, 0xFFFF}}, {{0xC0000000, 0xDFFFFFFF}});
    uint32_t HostIndex = BoardData.AddHost("HB0");
    uint32_t RootIndex = BoardData.AddRoot(HostIndex, 0x00, 0, 0, "PCI0");
    PciFunctionDesc Bridge;
    Bridge.VendorId = 0x1E5A;
    Bridge.DeviceId = 0x0100;
    Bridge.ClassCode = 0x060400;
    Bridge.Bridge = true;
    PciFunctionDesc Leaf;
    Leaf.VendorId = 0x1E5A;
    Leaf.DeviceId = 0x0200;
    Leaf.ClassCode = 0x020000;
    Leaf.Bars[0] = {PciBarKind::Memory32, false, 0x10000};
    for (unsigned B = 0; B < Functions / FUNCTIONS_PER_BRIDGE; B++) {
      PciBridge *P = Platform->Pci().Attach(Root.Bus, static_cast<uint8_t>(B), 0, "p2p", Bridge)->AsBridge();
      for (unsigned D = 0; D + 1 < FUNCTIONS_PER_BRIDGE; D++) {
        Platform->Pci().Attach(P->Secondary(), static_cast<uint8_t>(D), 0, "leaf", Leaf);
      }
      // Every bridge may be let go when the host bridge runs out.
      BoardData.AddDevice(RootIndex, static_cast<uint8_t>(B), 0, 1);
    }
    // An on-board root bridge: its bus's functions match the records below
    // it.  (Set after the last record is added, which rebuilds the table.)
    BoardData.Record(RootIndex).Flags59 |= BOARD_PCI_FLAG_EMBEDDED;
    Dxe::PciHostBridge::RootBridgeDesc Desc;
    Desc.Name = "pci0";
    Desc.BusBase = 0x00;
    Desc.BusLimit = 0xFF;
    Desc.Mem32 = {0xC0000000, 0xDFFFFFFF};
    Host.emplace(Bs, std::vector{Desc});
    Host->UseVariables(TheCore->SystemTable()->RuntimeServices);
    Host->RefuseSubmissions(Refusals);
    Routines.ConsentToDrop(1);

    EFI_HANDLE Handle = nullptr;
    Bs->InstallProtocolInterface(&Handle, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE, Recorder.Protocol());
    Host->Install();
    S3.Install(Bs);
    BoardData.Install(Bs);
    Routines.Install(Bs);
    PciBusEntry(TheCore->ImageHandle(), TheCore->SystemTable());
  }
  ~Environment()
  {
    ResetDriver();
    SetPlatformBackend(nullptr);
  }

  VirtualClock Clock;
  PhysicalMemory Ram;
  Dxe::MemoryServices Memory{Ram};
  Dxe::VariableStore Variables;
  std::optional<Dxe::Core> TheCore;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<SimulatedPlatform> Platform;
  Dxe::StatusCodeRecorder Recorder;
  std::optional<Dxe::PciHostBridge> Host;
  Board::BoardPciDataStandIn BoardData;
  Board::InitRoutinesStandIn Routines{1};
  Board::S3SaveStateRecorder S3;
};

void EnumerateAndAllocateTree(benchmark::State &State, unsigned Refusals)
{
  unsigned Functions = static_cast<unsigned>(State.range(0));
  uint64_t Accesses = 0;
  uint64_t Submissions = 0;
  for (auto _ : State) {
    State.PauseTiming();
    auto Env = std::make_unique<Environment>(Functions, Refusals);
    EFI_DRIVER_BINDING_PROTOCOL *Binding = &gPciBus.DriverBinding;
    uint64_t Before = Env->Host->ConfigAccesses();
    State.ResumeTiming();
    EFI_STATUS Status = Binding->Start(Binding, Env->Host->RootHandle(0), nullptr);
    State.PauseTiming();
    if (EFI_ERROR(Status)) {
      State.SkipWithError("Start failed");
    }
    Accesses = Env->Host->ConfigAccesses() - Before;
    Submissions = Env->Host->Submissions(0).size();
    Env.reset();
    State.ResumeTiming();
  }
  State.counters["config_accesses"] = static_cast<double>(Accesses);
  State.counters["accesses_per_function"] = static_cast<double>(Accesses) / Functions;
  State.counters["submissions"] = static_cast<double>(Submissions);
}

void Allocation(benchmark::State &State) { EnumerateAndAllocateTree(State, 0); }
void AllocationWithTenRetries(benchmark::State &State) { EnumerateAndAllocateTree(State, 10); }

BENCHMARK(Allocation)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(AllocationWithTenRetries)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
