// The PCI bus driver's image enumerating q35 topologies of QEMU's device
// models, checked against QEMU's own view (QMP query-pci) after the run:
// the driver publishes every function QEMU has and no other, at the bus
// numbers QEMU decodes, and the bus numbers it gave the bridges nest.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

// Every QEMU device with an id= must be found; ids name what the case is about.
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

INSTANTIATE_TEST_SUITE_P(Q35, QemuPciEnumeration, ::testing::ValuesIn(Topologies),
                         [](const ::testing::TestParamInfo<Topology> &Info) { return std::string(Info.param.Name); });

}  // namespace
