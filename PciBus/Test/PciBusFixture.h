// A small machine for the PCI bus driver's tests, on the host DXE core:
// two root bridges of one host bridge.
//
//   root 0 (buses 00-3F, "PCI0"): 00:02.0 endpoint, 00:03.0 PCI-to-PCI
//     bridge with endpoints at device 0 and device 1 below it
//   root 1 (buses 40-7F, "PCI1"): 40:00.0 endpoint
//
// Configuration space is reached through the simulated platform's ECAM.
#pragma once
#include "DriverReset.h"
#include "PciBus.h"

#include <Core.h>
#include <MemoryServices.h>
#include <PciHostBridge.h>
#include <PciStandIns.h>
#include <SimulatedPlatform.h>
#include <StatusCodeRecorder.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace PciBusTest {

// A root bridge of the host-bridge stand-in, named and numbered; the
// apertures keep the stand-in's defaults until the caller sets them.
inline Dxe::PciHostBridge::RootBridgeDesc RootDesc(const char *Name, uint8_t BusBase, uint8_t BusLimit, uint32_t Uid)
{
  Dxe::PciHostBridge::RootBridgeDesc D;
  D.Name = Name;
  D.BusBase = BusBase;
  D.BusLimit = BusLimit;
  D.AcpiUid = Uid;
  return D;
}

// Function descriptions for the machine: an endpoint (no BARs) and a bridge.
Machine::PciFunctionDesc Function(uint16_t DeviceId, uint32_t ClassCode = 0x020000);
Machine::PciFunctionDesc BridgeFunction(uint16_t DeviceId, uint32_t ClassCode = 0x060400);

class PciBusFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t RAM_BASE = 0x10000000;
  static constexpr uint64_t RAM_SIZE = 0x01000000;

  void SetUp() override;
  void TearDown() override;

  // Installs the stand-ins the test has not left out, then runs the entry point.
  void Boot();
  void InstallStandIns();
  // Boots and starts root 0 (the first Start enumerates every root).
  void Enumerate();
  // The record of a function, searched through every root's tree.
  PciDeviceRecord *Find(uint8_t Bus, uint8_t Device, uint8_t Function);
  Machine::PciHost &Pci() { return Platform->Pci(); }
  Machine::PciBusSegment &RootBus(size_t Index) { return Pci().RootBridges()[Index]->Bus; }
  // The fixture's bridge at 00:03.0.
  Machine::PciBridge *FixtureBridge() { return Pci().Locate(0, 0, 3, 0)->AsBridge(); }
  // The host bridge's root bridges (before Boot): root 0 gets buses 00 to
  // Root0Limit, root 1 buses 40-7F.
  void BuildHost(uint8_t Root0Limit);
  std::vector<EFI_HANDLE> PciIoHandles();
  PciBridgeRecord *Root(size_t Index);
  PciDeviceRecord *Child(PciBridgeRecord *Bridge, size_t Index);
  EFI_DEVICE_PATH_PROTOCOL *PciNodes(std::initializer_list<std::pair<uint8_t, uint8_t>> DevFn);

  Machine::VirtualClock Clock;
  Machine::PhysicalMemory Ram;
  std::unique_ptr<Machine::SimulatedPlatform> Platform;
  Dxe::MemoryServices Memory{Ram};
  Dxe::VariableStore Variables;
  std::optional<Dxe::Core> TheCore;
  Dxe::StatusCodeRecorder Recorder;
  std::optional<Dxe::PciHostBridge> Host;
  Board::BoardPciDataStandIn BoardData;
  Board::S3SaveStateRecorder S3;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  bool InstallS3 = true;
  bool InstallBoardData = true;
  std::vector<std::vector<uint8_t>> Paths;
};

// Record trees built by hand, without a machine behind them, for the
// aggregation and placement tests.  The records are pool of whatever boot
// services the support library was initialised with.
PciBridgeRecord *NewRootRecord();
// A child record on Parent's secondary bus (Kind 2 for a bridge, else 5).
PciDeviceRecord *AddChildRecord(PciBridgeRecord *Parent, bool Bridge, uint8_t Device, uint8_t Function = 0);
// Describes a sized BAR: Type and BarType, Length, natural alignment.
PciBarRecord *SetBar(PciBarRecord *Bar, uint32_t Type, uint64_t Length, uint8_t Offset);
// Frees the lists and then the records of a tree (PcieCap must be cleared
// by the caller when it is not pool).
void FreeRecordTree(PciBridgeRecord *Root);

// Configuration space without a machine, for hand-built records: 4 KB per
// function, every byte writable.  One instance at a time.
class ConfigSpaceIo {
 public:
  ConfigSpaceIo();
  ~ConfigSpaceIo();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Protocol() { return &Protocol_; }
  uint32_t Read(const PciDeviceRecord *Record, uint16_t Offset, uint8_t Width);
  void Write(const PciDeviceRecord *Record, uint16_t Offset, uint8_t Width, uint32_t Value);
  uint16_t Read16(const PciDeviceRecord *Record, uint16_t Offset) { return static_cast<uint16_t>(Read(Record, Offset, 2)); }
  void Write16(const PciDeviceRecord *Record, uint16_t Offset, uint16_t Value) { Write(Record, Offset, 2, Value); }

 private:
  static EFI_STATUS Access(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, VOID *Buffer, bool Write);
  static ConfigSpaceIo *Current;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol_;
  std::map<uint64_t, std::array<uint8_t, 4096>> Space;
};

}  // namespace PciBusTest
