// The --qemu device list: what becomes -device arguments and what is refused.
#include "QemuTopology.h"

#include <gtest/gtest.h>

#include "LineChannel.h"

namespace {

using Qemu::DeviceArguments;
using Qemu::ParseDeviceList;
using List = std::vector<std::string>;

// Each case pairs one text with the exact list expected, order included. Words are split at
// blanks, tabs and newlines, a -device or --device in front of a word is dropped, and quotes keep
// blanks inside a word while vanishing from the result.
TEST(QemuTopology, DeviceListsBecomeDeviceArguments)
{
  struct Case {
    const char *Text;
    List Devices;
  } Cases[] = {
      {"", {}},
      {"  \t\n", {}},
      {"e1000e", {"e1000e"}},
      {"pcie-root-port,id=rp1,chassis=1  nvme,bus=rp1,serial=n1\te1000e,addr=3",
       {"pcie-root-port,id=rp1,chassis=1", "nvme,bus=rp1,serial=n1", "e1000e,addr=3"}},
      {"-device nvme,serial=a --device e1000e", {"nvme,serial=a", "e1000e"}},
      {"virtio-net-pci,romfile='/tmp/a b.rom' \"edu,id=x y\"", {"virtio-net-pci,romfile=/tmp/a b.rom", "edu,id=x y"}},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(ParseDeviceList(C.Text), C.Devices) << C.Text;
  }
  // Every device gets a -device of its own, so two devices make four arguments.
  EXPECT_EQ(DeviceArguments("nvme,serial=a e1000e"), (List{"-device", "nvme,serial=a", "-device", "e1000e"}));

  // A topology may carry RAM backends for devices that take one.
  Qemu::Topology T = Qemu::ParseTopology("-object memory-backend-ram,id=shm,size=1M ivshmem-plain,memdev=shm");
  EXPECT_EQ(T.Objects, List{"memory-backend-ram,id=shm,size=1M"});
  EXPECT_EQ(T.Devices, List{"ivshmem-plain,memdev=shm"});
  // The same -object text that ParseTopology takes is refused here, because a plain device list
  // has no place to return objects.
  EXPECT_THROW(ParseDeviceList("-object memory-backend-ram,id=shm,size=1M"), Qemu::QemuError);
}

TEST(QemuTopology, RefusesWhatIsNotADevice)
{
  // Other options would change how QEMU runs (its firmware, its RAM, a
  // monitor on a socket) behind the backend's back.
  for (const char *Text : {"-bios x.rom", "nvme -S", "-device", "e1000e -device", "-device -S", "nvme 'open", "''"}) {
    // An option with no device after it, an unclosed quote and a quoted empty word all throw,
    // whereas wholly blank text is a valid empty list.
    EXPECT_THROW(ParseDeviceList(Text), Qemu::QemuError) << Text;
  }
  // The backend type alone does not suffice: memory-backend-ram with no properties is refused too.
  for (const char *Text : {"-object memory-backend-file,id=m,size=1M,mem-path=/etc/x", "-object secret,id=s,data=x",
                           "-object", "-object -S", "-object memory-backend-ram"}) {
    EXPECT_THROW(Qemu::ParseTopology(Text), Qemu::QemuError) << Text;
  }
}

TEST(QemuTopology, ExpanderRootsComeFromTheirBusNumbers)
{
  // Only pxb-pcie entries count, in list order: the root port's bus_nr=3 is ignored, and 0x40
  // shows that hexadecimal is read.
  EXPECT_EQ(Qemu::ExpanderRootBuses(ParseDeviceList("pxb-pcie,id=a,bus_nr=8 e1000e,bus=pcie.0 "
                                                    "pxb-pcie,bus_nr=0x40,id=b pcie-root-port,bus=a,bus_nr=3")),
            (std::vector<uint8_t>{8, 0x40}));
  // Bus numbers are 8 bits wide, so 256 is the first value that does not fit.
  EXPECT_THROW(Qemu::ExpanderRootBuses({"pxb-pcie,bus_nr=256"}), Qemu::QemuError);
  EXPECT_THROW(Qemu::ExpanderRootBuses({"pxb-pcie,bus_nr=8x"}), Qemu::QemuError);
}

}  // namespace
