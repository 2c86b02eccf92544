// A small machine for the PCI bus driver's tests, on the host DXE core:
// two root bridges of one host bridge.
//
//   root 0 (buses 00-3F, "PCI0"): 00:02.0 endpoint, 00:03.0 PCI-to-PCI
//     bridge with endpoints at device 0 and device 1 below it
//   root 1 (buses 40-7F, "PCI1"): 40:00.0 endpoint
//
// Configuration space is reached through the simulated platform's ECAM.
#pragma once
#include "PciBus.h"

#include <Core.h>
#include <MemoryServices.h>
#include <PciHostBridge.h>
#include <PciStandIns.h>
#include <SimulatedPlatform.h>
#include <StatusCodeRecorder.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace PciBusTest {

void ResetDriver();

class PciBusFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t RAM_BASE = 0x10000000;
  static constexpr uint64_t RAM_SIZE = 0x01000000;

  void SetUp() override;
  void TearDown() override;

  // Installs the stand-ins the test has not left out, then runs the entry point.
  void Boot();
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

}  // namespace PciBusTest
