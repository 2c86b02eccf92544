// The PCI bus driver's image over QEMU's device models: the part of a boot
// that the driver sees (the DXE core, the host bridge of the board on
// QEMU, the board's PCI records, the S3 recorder, status codes), the image
// dispatched as the boot runner dispatches it, and every root bridge
// connected.  Shared by the enumeration tests and the benchmark.
#pragma once

#include <Protocol/PciIo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QemuBoard.h"

namespace Qemu {

// A BAR as the driver's record of the function holds it.
struct DriverBar {
  uint8_t Index = 0;  // 0-5, 6 for the expansion ROM
  uint32_t Type = 0;  // the driver's allocation type (nonzero)
  uint64_t Base = 0;  // 0: not placed
  uint64_t Length = 0;
};

// A function as the driver published it: its PCI I/O protocol's location,
// the header QEMU's function at that location has, and the BARs of the
// driver's record (the record behind the protocol).
struct PublishedFunction {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  uint16_t VendorId = 0, DeviceId = 0;
  uint32_t ClassCode = 0;  // base << 16 | sub-class << 8 | interface
  uint8_t HeaderType = 0;  // without the multi-function bit
  uint16_t Command = 0;
  // Type 1 headers: the bus numbers the driver gave the bridge.
  uint8_t Primary = 0, Secondary = 0, Subordinate = 0;
  std::vector<DriverBar> Bars;
  // A bridge's record: the buses the driver gave it (secondary, count).
  std::optional<std::pair<uint64_t, uint64_t>> DriverBuses;
};

class QemuPciRun {
 public:
  // Starts QEMU with the topology (QemuTopology.h) for the default board
  // and builds the platform around it.  Throws QemuError or
  // std::runtime_error.
  explicit QemuPciRun(const std::string &Topology);
  ~QemuPciRun();
  QemuPciRun(const QemuPciRun &) = delete;
  QemuPciRun &operator=(const QemuPciRun &) = delete;

  // Dispatches the image and connects every root bridge, as the boot
  // manager does.  Returns the first failure (an entry point that fails,
  // a root bridge that does not start); Error says what went wrong.
  EFI_STATUS Enumerate(const std::string &ImagePath, std::string *Error);

  // Every PCI I/O protocol instance, in handle order.  Throws QemuError
  // when QEMU does not answer.
  std::vector<PublishedFunction> Published();

  BoardOnQemu &OnQemu() { return *OnQemu_; }
  QtestBackend &Qtest() { return OnQemu_->Vm().Qtest(); }
  EFI_BOOT_SERVICES *BootServices();

 private:
  struct Platform;
  std::unique_ptr<BoardOnQemu> OnQemu_;
  std::unique_ptr<Platform> P_;
};

}  // namespace Qemu
