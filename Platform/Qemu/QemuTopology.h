// A QEMU topology as the boot runner's --qemu option writes it: device
// descriptions separated by blanks, each what one -device argument takes,
// e.g. "pcie-root-port,id=rp1,chassis=1 nvme,bus=rp1,serial=n1 e1000e".
// A description that must hold a blank is quoted ('...' or "...").  A
// leading "-device" before a description is accepted and dropped.  A
// topology may also hold "-object memory-backend-ram,..." entries (memory
// for devices such as ivshmem-plain); any other option is refused, so the
// string cannot change how QEMU runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Qemu {

struct Topology {
  std::vector<std::string> Devices;  // what each -device takes
  std::vector<std::string> Objects;  // what each -object takes: RAM backends only
};

// The device descriptions and memory backends; throws QemuError on an
// option other than -device and -object, a missing description after one,
// an object other than memory-backend-ram, or an unclosed quote.
Topology ParseTopology(const std::string &Text);

// The same for a list of devices only (-object refused).
std::vector<std::string> ParseDeviceList(const std::string &Text);

// The same as QEMU arguments: "-device", description, "-device", ...
std::vector<std::string> DeviceArguments(const std::string &Text);

// The first bus of every expander root (pxb-pcie's bus_nr) the list makes.
// QEMU reports a root bus only once a function sits on it, so an empty
// expander root would otherwise go unseen.
std::vector<uint8_t> ExpanderRootBuses(const std::vector<std::string> &Devices);

}  // namespace Qemu
