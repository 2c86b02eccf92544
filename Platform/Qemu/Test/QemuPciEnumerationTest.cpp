// The PCI bus driver's image enumerating q35 topologies of QEMU's device
// models, checked against QEMU's own view (QMP query-pci) after the run:
// the driver publishes every function QEMU has and no other, at the bus
// numbers QEMU decodes, and the bus numbers it gave the bridges nest; the
// BARs it placed are aligned, inside their windows and apart, and the
// devices answer through them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "QemuPciRun.h"
#include "QemuTopology.h"

namespace {

namespace fs = std::filesystem;
using Qemu::PublishedFunction;
using Qemu::QmpPciFunction;

using Location = std::tuple<unsigned, unsigned, unsigned>;  // bus, device, function

std::string Name(const Location &L)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%02x:%02x.%x", std::get<0>(L), std::get<1>(L), std::get<2>(L));
  return Text;
}

// An option ROM for the virtio device: one legacy image of 32 KiB whose
// data structure names the device.
std::vector<uint8_t> OptionRom(uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode)
{
  std::vector<uint8_t> Rom(0x8000, 0);
  Rom[0] = 0x55;
  Rom[1] = 0xAA;
  Rom[2] = static_cast<uint8_t>(Rom.size() / 512);
  const size_t Pcir = 0x40;
  Rom[0x18] = static_cast<uint8_t>(Pcir);
  const uint8_t Data[] = {'P', 'C', 'I', 'R', static_cast<uint8_t>(VendorId), static_cast<uint8_t>(VendorId >> 8),
                          static_cast<uint8_t>(DeviceId), static_cast<uint8_t>(DeviceId >> 8), 0, 0, 0x18, 0, 0,
                          static_cast<uint8_t>(ClassCode), static_cast<uint8_t>(ClassCode >> 8),
                          static_cast<uint8_t>(ClassCode >> 16), static_cast<uint8_t>(Rom.size() / 512), 0, 0, 0,
                          0x00 /* x86 code */, 0x80 /* last image */, 0, 0};
  std::copy(std::begin(Data), std::end(Data), Rom.begin() + Pcir);
  uint8_t Sum = 0;
  for (size_t Index = 0; Index + 1 < Rom.size(); Index++) Sum = static_cast<uint8_t>(Sum + Rom[Index]);
  Rom.back() = static_cast<uint8_t>(-Sum);
  return Rom;
}

// Functions the chipset hides from enumeration: QEMU has them, the driver
// must not publish them.
bool Hidden(const Location &L)
{
  auto [Bus, Device, Function] = L;
  return (Bus == 0 && (Device == 6 || Device == 7 || Device == 0x10)) || (Bus == 1 && Device == 0x0A);
}

struct Topology {
  const char *Name;
  // "@ROM@" stands for the path of the option ROM file.
  const char *Devices;
};

// Every device with an id= must be reachable after the run; the BAR reads
// go to the devices named ssd, nic, shmem and vnet.
const Topology Topologies[] = {
    {"EndpointsOnTheRootComplex",
     "-object memory-backend-ram,id=shm,size=1M "
     "e1000e,id=nic,addr=3 "
     "virtio-net-pci,id=vnet,addr=4,disable-legacy=on,romfile=@ROM@ "
     "ivshmem-plain,id=shmem,addr=5,memdev=shm "
     "nvme-subsys,id=subsys0 "
     "e1000e,id=hidden,addr=0x10 "
     "nvme,id=ssd,addr=8,serial=ssd0,subsys=subsys0,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,"
     "max_ioqpairs=6,msix_qsize=3"},
    {"RootPortsSwitchAndBridges",
     "-object memory-backend-ram,id=shm,size=1M "
     "pcie-root-port,id=rp1,chassis=1,addr=2 "
     "nvme-subsys,id=subsys0 "
     "nvme,id=ssd,bus=rp1,serial=ssd0,subsys=subsys0,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,"
     "max_ioqpairs=6,msix_qsize=3 "
     "pcie-root-port,id=rp2,chassis=2,addr=3 "
     "x3130-upstream,id=up,bus=rp2 "
     "xio3130-downstream,id=dn1,bus=up,chassis=3,slot=1 "
     "xio3130-downstream,id=dn2,bus=up,chassis=4,slot=2 "
     "e1000e,id=nic,bus=dn1 "
     "virtio-net-pci,id=vnet,bus=dn2,romfile=@ROM@ "
     "pcie-root-port,id=rp3,chassis=5,addr=4 "
     "pcie-pci-bridge,id=pcibr,bus=rp3 "
     "pci-bridge,id=br,bus=pcibr,addr=1,chassis_nr=6 "
     "ivshmem-plain,id=shmem,bus=br,addr=2,memdev=shm"},
    {"ASecondRootBridge",
     "pcie-root-port,id=rp1,chassis=1,addr=2 "
     "e1000e,id=nic,bus=rp1 "
     "pxb-pcie,id=pxb,bus_nr=0x40 "
     "pcie-root-port,id=rp2,bus=pxb,chassis=2 "
     "nvme,id=ssd,bus=rp2,serial=ssd1 "
     "pcie-root-port,id=rp3,bus=pxb,chassis=3,addr=1 "
     "x3130-upstream,id=up,bus=rp3 "
     "xio3130-downstream,id=dn1,bus=up,chassis=4,slot=1 "
     "e1000e,id=nic2,bus=dn1"},
};

std::vector<std::string> Ids(const std::string &Devices)
{
  std::vector<std::string> Out;
  for (const std::string &Device : Qemu::ParseTopology(Devices).Devices) {
    size_t At = Device.find(",id=");
    if (At == std::string::npos || Device.rfind("nvme-subsys", 0) == 0) continue;
    size_t End = Device.find(',', At + 4);
    Out.push_back(Device.substr(At + 4, End == std::string::npos ? std::string::npos : End - At - 4));
  }
  return Out;
}

class QemuPciEnumeration : public ::testing::TestWithParam<Topology> {
 protected:
  void SetUp() override
  {
    if (!Qemu::QemuMachine::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    char Template[] = "/tmp/qemu-pci-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Folder = Template;
    // virtio-net on PCI Express is the modern (non-transitional) device.
    std::vector<uint8_t> Rom = OptionRom(0x1AF4, 0x1041, 0x020000);
    std::ofstream(Folder / "virtio.rom", std::ios::binary)
        .write(reinterpret_cast<const char *>(Rom.data()), static_cast<std::streamsize>(Rom.size()));
    Devices = GetParam().Devices;
    for (size_t At; (At = Devices.find("@ROM@")) != std::string::npos;) {
      Devices.replace(At, 5, (Folder / "virtio.rom").string());
    }
  }
  void TearDown() override
  {
    if (!Folder.empty()) fs::remove_all(Folder);
  }

  fs::path Folder;
  std::string Devices;
};

TEST_P(QemuPciEnumeration, DriverSeesWhatQemuHasAtTheSameBusNumbers)
{
  Qemu::QemuPciRun Run(Devices);
  std::string Error;
  ASSERT_EQ(Run.Enumerate(PCI_BUS_DXE_IMAGE, &Error), EFI_SUCCESS) << Error;
  std::vector<PublishedFunction> Published = Run.Published();
  std::vector<QmpPciFunction> Qemu = Run.OnQemu().Vm().Qmp().QueryPci();
  ASSERT_FALSE(Run.Qtest().Failed()) << Run.Qtest().LastError();

  std::map<Location, const PublishedFunction *> Ours;
  for (const PublishedFunction &F : Published) {
    EXPECT_EQ(F.Segment, 0u);
    Location L{unsigned(F.Bus), unsigned(F.Device), unsigned(F.Function)};
    EXPECT_TRUE(Ours.emplace(L, &F).second) << Name(L) << " published twice";
  }
  std::map<Location, const QmpPciFunction *> Theirs;
  for (const QmpPciFunction &F : Qemu) Theirs.emplace(Location{F.Bus, F.Slot, F.Function}, &F);

  // Every device of the topology is reachable through the bus numbers the
  // driver programmed: QEMU lists only what the bridges route to.
  std::set<std::string> Seen;
  for (const QmpPciFunction &F : Qemu) Seen.insert(F.QdevId);
  for (const std::string &Id : Ids(Devices)) EXPECT_TRUE(Seen.count(Id)) << Id << " is behind no programmed bridge";

  for (const auto &[L, Q] : Theirs) {
    SCOPED_TRACE(Name(L) + " " + Q->QdevId + " (" + Q->ClassName + ")");
    auto It = Ours.find(L);
    if (Hidden(L)) {
      EXPECT_EQ(It, Ours.end()) << "a hidden function was published";
      continue;
    }
    if (It == Ours.end()) {
      ADD_FAILURE() << "QEMU has it, the driver did not publish it";
      continue;
    }
    const PublishedFunction &F = *It->second;
    EXPECT_EQ(F.VendorId, Q->VendorId);
    EXPECT_EQ(F.DeviceId, Q->DeviceId);
    EXPECT_EQ(F.ClassCode >> 8, Q->Class);
    EXPECT_EQ(F.HeaderType == 1, Q->Bridge.has_value());
    if (Q->Bridge) {
      EXPECT_EQ(F.Primary, Q->Bridge->Number);
      EXPECT_EQ(F.Secondary, Q->Bridge->Secondary);
      EXPECT_EQ(F.Subordinate, Q->Bridge->Subordinate);
      // The driver's record of the bridge holds the buses QEMU decodes.
      ASSERT_TRUE(F.DriverBuses.has_value()) << "a bridge without the driver's bridge record";
      EXPECT_EQ(F.DriverBuses->first, Q->Bridge->Secondary);
      EXPECT_EQ(F.DriverBuses->first + F.DriverBuses->second - 1, Q->Bridge->Subordinate);
    }
  }
  for (const auto &[L, F] : Ours) {
    EXPECT_TRUE(Theirs.count(L)) << Name(L) << " published, but QEMU has no function there";
  }

  // Bus numbers: a bridge's secondary bus lies above its own, its range
  // holds every bridge below it, and sibling ranges do not overlap.
  struct Range {
    Location At;
    unsigned Primary, Secondary, Subordinate;
  };
  std::vector<Range> Bridges;
  for (const auto &[L, F] : Ours) {
    if (F->HeaderType != 1) continue;
    Bridges.push_back({L, F->Primary, F->Secondary, F->Subordinate});
    EXPECT_EQ(F->Primary, std::get<0>(L)) << Name(L);
    EXPECT_GT(F->Secondary, F->Primary) << Name(L);
    EXPECT_GE(F->Subordinate, F->Secondary) << Name(L);
  }
  for (const Range &A : Bridges) {
    for (const Range &B : Bridges) {
      if (&A == &B) continue;
      bool Inside = B.Secondary >= A.Secondary && B.Subordinate <= A.Subordinate;
      bool Apart = B.Secondary > A.Subordinate || B.Subordinate < A.Secondary;
      EXPECT_TRUE(Inside || Apart || (A.Secondary >= B.Secondary && A.Subordinate <= B.Subordinate))
          << Name(A.At) << " and " << Name(B.At) << " share buses without nesting";
      if (B.Primary >= A.Secondary && B.Primary <= A.Subordinate) {
        EXPECT_TRUE(Inside) << Name(B.At) << " sits below " << Name(A.At) << " but its buses stick out";
      }
    }
  }
  // Each root's buses stay within the root bridge's range.
  for (const auto &R : Run.OnQemu().Board().RootBridges) {
    for (const Range &B : Bridges) {
      if (B.Primary >= R.BusBase && B.Primary <= R.BusLimit) {
        EXPECT_LE(B.Subordinate, R.BusLimit) << Name(B.At) << " beyond root " << R.Name;
      }
    }
  }
}

// An address range of one space, for the window and overlap checks.
struct Span {
  bool Io = false;
  uint64_t Base = 0, Limit = 0;  // inclusive
  std::string What;
  bool Within(const Span &Outer) const { return Io == Outer.Io && Base >= Outer.Base && Limit <= Outer.Limit; }
  bool Overlaps(const Span &Other) const { return Io == Other.Io && Base <= Other.Limit && Other.Base <= Limit; }
};

std::string Hex(uint64_t Value)
{
  char Text[24];
  snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Describe(const Span &S) { return S.What + " [" + Hex(S.Base) + ", " + Hex(S.Limit) + "]"; }

// The windows a bus decodes for the functions on it: a bridge's three
// windows, or a root bridge's apertures.
struct BusWindows {
  std::vector<Span> Io, Memory, Prefetchable;
};

// After the run, with I/O and memory decoding (and the ROM BAR) turned on
// in every published function, QEMU reports where each BAR decodes.  Every
// BAR is placed; the driver's record of it holds that base and a length no
// smaller than QEMU's; it sits on its size's boundary, inside the window of
// its kind that its bus gets from the bridge above (or the root bridge's
// aperture), clear of every other BAR and bridge window on the same bus;
// and the devices answer through their BARs.
TEST_P(QemuPciEnumeration, BarsAreAlignedInsideTheirWindowsAndDecode)
{
  Qemu::QemuPciRun Run(Devices);
  std::string Error;
  ASSERT_EQ(Run.Enumerate(PCI_BUS_DXE_IMAGE, &Error), EFI_SUCCESS) << Error;
  auto &Vm = Run.OnQemu().Vm();
  auto &Q = Run.Qtest();
  std::vector<PublishedFunction> Published = Run.Published();

  for (const PublishedFunction &F : Published) {
    uint8_t Bus = static_cast<uint8_t>(F.Bus), Dev = static_cast<uint8_t>(F.Device),
            Fn = static_cast<uint8_t>(F.Function);
    Q.Writew(Vm.EcamAddress(Bus, Dev, Fn, 0x04), static_cast<uint16_t>(F.Command | 0x3));
    if (F.HeaderType == 0) {
      uint64_t Rom = Vm.EcamAddress(Bus, Dev, Fn, 0x30);
      uint32_t Value = Q.Readl(Rom);
      if ((Value & ~0x7FFu) != 0) Q.Writel(Rom, Value | 1);
    }
  }
  std::vector<QmpPciFunction> Qemu = Run.OnQemu().Vm().Qmp().QueryPci();

  // The windows of each bus: bridges' from QEMU, roots' from the board.
  std::map<unsigned, BusWindows> Windows;
  for (const auto &R : Run.OnQemu().Board().RootBridges) {
    BusWindows &W = Windows[R.BusBase];
    for (const auto &Io : R.Io) W.Io.push_back({true, Io.Base, Io.Limit, R.Name + " I/O"});
    for (const auto &M : R.Mmio) {
      W.Memory.push_back({false, M.Base, M.Limit, R.Name + " memory"});
      W.Prefetchable.push_back({false, M.Base, M.Limit, R.Name + " memory"});
    }
  }
  // Per bus, everything decoded on it: BARs and the windows of bridges.
  std::map<unsigned, std::vector<Span>> OnBus;
  std::map<std::string, const QmpPciFunction *> ById;
  for (const QmpPciFunction &F : Qemu) {
    Location L{F.Bus, F.Slot, F.Function};
    if (Hidden(L)) continue;
    ById[F.QdevId] = &F;
    if (F.Bridge) {
      BusWindows &W = Windows[F.Bridge->Secondary];
      std::string Name = ::Name(L) + " window";
      auto Add = [&](std::vector<Span> &To, const Qemu::QmpPciRange &R, bool Io, const char *Kind) {
        if (!R.Open()) return;
        Span S{Io, R.Base, R.Limit, Name + Kind};
        To.push_back(S);
        OnBus[F.Bus].push_back(S);
      };
      Add(W.Io, F.Bridge->Io, true, " I/O");
      Add(W.Memory, F.Bridge->Memory, false, " memory");
      Add(W.Prefetchable, F.Bridge->Prefetchable, false, " prefetchable");
    }
  }

  std::map<Location, const PublishedFunction *> Ours;
  for (const PublishedFunction &F : Published) Ours[{unsigned(F.Bus), unsigned(F.Device), unsigned(F.Function)}] = &F;
  for (const QmpPciFunction &F : Qemu) {
    Location L{F.Bus, F.Slot, F.Function};
    if (Hidden(L)) continue;
    for (const Qemu::QmpPciRegion &R : F.Regions) {
      std::string What = Name(L) + " " + F.QdevId + (R.Bar == 6 ? " ROM" : " BAR" + std::to_string(R.Bar));
      SCOPED_TRACE(What);
      if (R.Size == 0) continue;
      if (!R.Address) {
        ADD_FAILURE() << "not placed (size " << Hex(R.Size) << ")";
        continue;
      }
      // The driver sized it no smaller than QEMU decodes it, and its record
      // holds where QEMU decodes it.
      auto Own = Ours.find(L);
      if (Own != Ours.end()) {
        const Qemu::DriverBar *Mine = nullptr;
        for (const Qemu::DriverBar &B : Own->second->Bars) {
          if (B.Index == R.Bar) Mine = &B;
        }
        if (Mine == nullptr) {
          ADD_FAILURE() << "the driver's record has no such BAR";
        } else {
          EXPECT_GE(Mine->Length, R.Size) << "the driver's length is smaller than QEMU's";
          EXPECT_EQ(Mine->Base, *R.Address) << "the driver's record and QEMU disagree on the base";
        }
      }
      Span S{R.Io, *R.Address, *R.Address + R.Size - 1, What};
      EXPECT_EQ(S.Base % R.Size, 0u) << Describe(S) << " is not aligned to its size";
      OnBus[F.Bus].push_back(S);
      // A prefetchable BAR may also sit in a non-prefetchable window:
      // prefetching is allowed, not required.
      const BusWindows &W = Windows[F.Bus];
      std::vector<Span> Allowed = R.Io ? W.Io : W.Memory;
      if (R.Prefetchable) Allowed.insert(Allowed.end(), W.Prefetchable.begin(), W.Prefetchable.end());
      bool Inside = false;
      for (const Span &Window : Allowed) Inside |= S.Within(Window);
      EXPECT_TRUE(Inside) << Describe(S) << " lies outside the windows of bus " << unsigned(F.Bus);
    }
  }
  // Bridge windows inside the windows of the bus above them.
  for (const QmpPciFunction &F : Qemu) {
    if (!F.Bridge || Hidden(Location{F.Bus, F.Slot, F.Function})) continue;
    const BusWindows &Own = Windows[F.Bridge->Secondary];
    const BusWindows &Above = Windows[F.Bus];
    auto CheckIn = [&](const std::vector<Span> &Inner, std::vector<Span> Outer) {
      for (const Span &S : Inner) {
        bool Inside = false;
        for (const Span &O : Outer) Inside |= S.Within(O);
        EXPECT_TRUE(Inside) << Describe(S) << " lies outside the windows of bus " << unsigned(F.Bus);
      }
    };
    CheckIn(Own.Io, Above.Io);
    CheckIn(Own.Memory, Above.Memory);
    std::vector<Span> ForPrefetchable = Above.Prefetchable;
    ForPrefetchable.insert(ForPrefetchable.end(), Above.Memory.begin(), Above.Memory.end());
    CheckIn(Own.Prefetchable, ForPrefetchable);
  }
  for (const auto &[Bus, Spans] : OnBus) {
    for (size_t I = 0; I < Spans.size(); I++) {
      for (size_t J = I + 1; J < Spans.size(); J++) {
        EXPECT_FALSE(Spans[I].Overlaps(Spans[J])) << Describe(Spans[I]) << " overlaps " << Describe(Spans[J]);
      }
    }
  }

  // The devices answer through their BARs (those of the topology's).
  auto Base = [&](const char *Id, uint8_t Bar) -> std::optional<uint64_t> {
    auto It = ById.find(Id);
    if (It == ById.end()) return std::nullopt;
    const Qemu::QmpPciRegion *R = It->second->Region(Bar);
    if (R == nullptr || !R->Address) {
      ADD_FAILURE() << Id << " BAR " << int(Bar) << " does not decode";
      return std::nullopt;
    }
    return R->Address;
  };
  unsigned Answered = 0;
  if (auto Nvme = Base("ssd", 0)) {
    EXPECT_EQ(Q.Readl(*Nvme + 0x08), 0x00010400u) << "NVMe version register";
    Answered++;
  }
  if (auto Nic = Base("nic", 0)) {
    EXPECT_EQ(Q.Readl(*Nic + 0x38), 0x8100u) << "e1000e VLAN Ether type register";
    Q.Writel(*Nic + 0x2800, 0x12345000);
    EXPECT_EQ(Q.Readl(*Nic + 0x2800), 0x12345000u) << "e1000e receive descriptor base";
    Answered++;
  }
  if (auto Shared = Base("shmem", 2)) {
    Q.Writel(*Shared + 0x10, 0xFEEDF00D);
    EXPECT_EQ(Q.Readl(*Shared + 0x10), 0xFEEDF00Du) << "ivshmem shared memory";
    Answered++;
  }
  if (auto Rom = Base("vnet", 6)) {
    EXPECT_EQ(Q.Readw(*Rom), 0xAA55u) << "option ROM signature";
    EXPECT_EQ(Q.Readl(*Rom + 0x40), 0x52494350u) << "PCI data structure signature";
    Answered++;
  }
  EXPECT_GE(Answered, 2u) << "every topology has at least an NVMe and an e1000e";
  EXPECT_FALSE(Q.Failed()) << Q.LastError();
}

INSTANTIATE_TEST_SUITE_P(Q35, QemuPciEnumeration, ::testing::ValuesIn(Topologies),
                         [](const ::testing::TestParamInfo<Topology> &Info) { return std::string(Info.param.Name); });

}  // namespace
