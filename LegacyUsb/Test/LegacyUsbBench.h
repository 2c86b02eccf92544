// A small machine for the legacy USB driver: RAM with SMRAM, the SMM core,
// the host DXE core with page allocation over RAM and a variable store,
// SMM Base2 and SMM Access2 in the DXE database, and the vendor stand-ins
// (the DXE USB driver's shared record and protocol, trap control, sinks and
// hand-off).  The test chooses which of them exist before the driver starts.
#pragma once

#include "SmmFixture.h"
#include "UsbStandIns.h"


#include <Core.h>
#include <MemoryServices.h>
#include <PlatformSetupData.h>
#include <SmmRuntimeServices.h>
#include <VariableStore.h>

#include <Hw/HwInterface.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace LegacyUsbTest {

using SmmTest::SmmMachine;

constexpr uint64_t SmramBase = SmmMachine::SmramBase;
constexpr uint64_t SmramEnd = SmmMachine::SmramBase + SmmMachine::SmramSize;

struct Bench {
  Bench()
  {
    Memory.AddFreeRange(SmmMachine::RamBase, SmramBase - SmmMachine::RamBase);
    Memory.AddFreeRange(SmramEnd, SmmMachine::RamBase + SmmMachine::RamSize - SmramEnd);
    Dxe.Attach(Memory);
    Dxe.Attach(Variables);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Dxe.BootServices()->InstallProtocolInterface(&Handle, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                          M.Core.Base2()),
              EFI_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(Dxe.BootServices()->InstallProtocolInterface(&Handle, &gEfiSmmAccess2ProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, M.Core.Access2()),
              EFI_SUCCESS);
  }

  // The setup record with xHCI Mode = Mode, and the SMM copy of the
  // runtime services through which SMM code reads it.
  void SetXhciMode(uint8_t Mode)
  {
    std::vector<uint8_t> Record(sizeof(PlatformSetupData), 0);
    Record[OFFSET_OF(PlatformSetupData, XhciMode)] = Mode;
    ASSERT_EQ(Dxe.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(PLATFORM_SETUP_VARIABLE_NAME),
                                                 &gPlatformSetupVariableGuid,
                                                 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                     EFI_VARIABLE_RUNTIME_ACCESS,
                                                 Record.size(), Record.data()),
              EFI_SUCCESS);
  }
  void PublishSmmRuntime()
  {
    SmmRuntime = std::make_unique<Smm::SmmRuntimeServices>(*Dxe.RuntimeServices());
    ASSERT_EQ(SmmRuntime->Publish(M.Smst()), EFI_SUCCESS);
  }

  // The DXE USB driver with these controllers and settings, installed.
  Board::UsbSupportStandIn &AddUsbSupport(const Board::UsbStandInOptions &Options = {})
  {
    Usb = std::make_unique<Board::UsbSupportStandIn>(Dxe.BootServices(), Options);
    EXPECT_EQ(Usb->Install(), EFI_SUCCESS);
    return *Usb;
  }

  // The EBDA at Segment, with the request pointer at its offset 0x104.
  void SetEbdaRequest(uint16_t Segment, uint32_t Address)
  {
    M.Memory->WriteLegacy(0x40E, &Segment, sizeof(Segment));
    M.Memory->WriteLegacy(uint32_t{Segment} * 16 + 0x104, &Address, sizeof(Address));
  }

  std::vector<uint8_t> SmramSnapshot() const
  {
    const auto *P = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(SmramBase));
    return std::vector<uint8_t>(P, P + SmmMachine::SmramSize);
  }

  // Periodic and software handlers fire on processor 0.
  void RaiseSwSmi(uint8_t Value)
  {
    M.On(0, [Value] { HwIoWrite(0xB2, 1, Value); });
  }

  SmmMachine M;
  Dxe::MemoryServices Memory{*M.Memory};
  Dxe::VariableStore Variables;
  Dxe::Core Dxe{M.Clock};
  std::unique_ptr<Smm::SmmRuntimeServices> SmmRuntime;
  std::unique_ptr<Board::UsbSupportStandIn> Usb;
  Board::KbcTrapControlStandIn Trap;
  Board::KeyboardSinkStandIn KeyboardSink;
  Board::MouseSinkStandIn MouseSink;
  Board::HandOffNotifyStandIn HandOff;
};

}  // namespace LegacyUsbTest
