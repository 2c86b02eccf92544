// The board in a few lines of text, for the boot log.
#include <cstdarg>
#include <cstdio>

#include "Board.h"

namespace Machine {

namespace {

// The attribute makes the compiler check the arguments from position 2 on against the printf
// pattern in position 1.
std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char *Pattern, ...)
{
  // vsnprintf cuts longer text to 255 characters and a terminating zero, so a very long name
  // shortens the line instead of overrunning the buffer.
  char Line[256];
  va_list Args;
  va_start(Args, Pattern);
  vsnprintf(Line, sizeof(Line), Pattern, Args);
  va_end(Args);
  return Line;
}

// Walks the tree depth first, so a bridge's line comes directly before those of the devices behind
// it. The indent is 2 + 2 * Depth spaces: two on the root bus, four behind the first bridge.
void DescribeDevices(std::string &Out, const std::vector<BoardPciDevice> &Devices, int Depth)
{
  for (const BoardPciDevice &D : Devices) {
    Out += std::string(2 + 2 * Depth, ' ');
    Out += Format("%02X.%X %-12s %04X:%04X class %06X%s\n", D.Device, D.Function, D.Name.c_str(), D.Config.VendorId,
                  D.Config.DeviceId, D.Config.ClassCode, D.Config.Bridge ? " bridge" : "");
    DescribeDevices(Out, D.Devices, Depth + 1);
  }
}

}  // namespace

std::string Board::Describe() const
{
  std::string Out = Format("board %s: %u sockets x %u cores x %u threads = %u processors\n", Name.c_str(),
                           Processors.Sockets, Processors.CoresPerSocket, Processors.ThreadsPerCore, Processors.Count());
  for (const RamRange &R : Memory.Ram) {
    // The end shown is the last byte, not one past it: base 0x100000 with size 0x5FF00000 prints
    // 0x100000-0x5fffffff.
    Out += Format("RAM %#llx-%#llx\n", static_cast<unsigned long long>(R.Base),
                  static_cast<unsigned long long>(R.Base + R.Size - 1));
  }
  Out += Format("TSEG %#llx, %llu MiB\n", static_cast<unsigned long long>(Memory.TsegBase),
                static_cast<unsigned long long>(Memory.TsegSize >> 20));
  for (const BoardMemoryNode &N : Memory.Nodes) {
    uint64_t Total = 0;
    size_t Dimms = 0;
    for (const BoardChannel &C : N.Channels) {
      for (const BoardDimm &D : C.Dimms) {
        Total += D.Size;
        Dimms++;
      }
    }
    // DIMM sizes are summed in bytes over the node's channels and rounded down to whole GiB only
    // here. A disabled node still lists its DIMMs.
    Out += Format("node %u (socket %u controller %u)%s: %zu channels, %zu DIMMs, %llu GiB\n", N.Node(), N.Socket,
                  N.Controller, N.Enabled ? "" : " disabled", N.Channels.size(), Dimms,
                  static_cast<unsigned long long>(Total >> 30));
  }
  for (const BoardRootBridge &R : RootBridges) {
    Out += Format("root bridge %s (socket %u): buses %02X-%02X\n", R.Name.c_str(), R.Socket, R.BusBase, R.BusLimit);
    DescribeDevices(Out, R.Devices, 0);
  }
  return Out;
}

}  // namespace Machine
