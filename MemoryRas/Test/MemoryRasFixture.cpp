/*
 * Builds a simulated machine around the driver's entry point and plays the error handler that
 * calls its slots. Prepare lays down what the driver reads at start, so it has to run before
 * RunEntryInSmm or an image dispatch; Start does both steps and then looks up the interface.
 * Overflow injects errors into the controller model, whose trigger raises an SMI, and
 * ErrorHandlerStandIn answers it and appends the outcome to Served. That handler is a plain
 * function pointer, so it reaches the running test through the static Active.
 */
#include "MemoryRasFixture.h"

#include <Guid/HobList.h>
#include <Library/HobLib.h>
#include <Library/MemoryTopologyLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SmmBase2.h>

#include <cstring>

namespace MemoryRasTest {

MemoryRasFixture *MemoryRasFixture::Active = nullptr;

PlatformFacts::BoardDescription MakeBoard(unsigned DimmsPerChannel, bool Lockstep, bool X4, bool FourChannels)
{
  PlatformFacts::BoardDescription Board = PlatformFacts::MakeReferenceBoard(2, FourChannels ? 1 : DimmsPerChannel);
  // Four channels means one DIMM per channel whatever DimmsPerChannel says, and socket 0 is left
  // with this single controller in place of its own.
  if (FourChannels) {
    PlatformFacts::MemoryControllerDescription Mc;
    Mc.Channels.resize(4);
    for (auto &Channel : Mc.Channels) {
      Channel.Dimms.resize(1);
    }
    Board.Sockets[0].Controllers = {Mc};
  }
  if (Lockstep) {
    Board.Memory.RasMode |= MEMORY_MAP_RAS_LOCKSTEP;
  }
  // Runs after the controller swap above, so the replacement DIMMs get the width too.
  for (auto &Socket : Board.Sockets) {
    for (auto &Mc : Socket.Controllers) {
      for (auto &Channel : Mc.Channels) {
        for (auto &Dimm : Channel.Dimms) {
          Dimm.X4 = X4;
        }
      }
    }
  }
  return Board;
}

MemoryRasFixture::MemoryRasFixture()
{
  Active = this;
  // The driver's code is linked into this test: start each test as a
  // freshly loaded image would.
  std::memset(&gMemoryRas, 0, sizeof(gMemoryRas));
  // The topology library keeps its own map pointer, which clearing gMemoryRas does not reach.
  MemoryTopologySetMap(nullptr);
  Csr().SetSocketCount(4);
  // Boot-services memory below SMRAM.
  DxeMemory.AddFreeRange(SmmTest::SmmMachine::RamBase, SmmTest::SmmMachine::SmramBase - SmmTest::SmmMachine::RamBase);
  DxeCore.Attach(DxeMemory);
  DxeCore.Attach(Variables);
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(DxeCore.BootServices()->InstallProtocolInterface(&Handle, &gEfiSmmBase2ProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, M.Core.Base2()),
            EFI_SUCCESS);
  // Has to be in the SMM database before the entry runs: the driver looks it up once, and without
  // it ReadCsr returns all ones.
  EXPECT_EQ(CsrStandIn.InstallSmm(M.Smst()), EFI_SUCCESS);
  EXPECT_EQ(M.Smst()->SmiHandlerRegister(ErrorHandlerStandIn, nullptr, &RootHandle), EFI_SUCCESS);
}

MemoryRasFixture::~MemoryRasFixture()
{
  Active = nullptr;
}

void MemoryRasFixture::Prepare(const PlatformFacts::BoardDescription &Board, const StartOptions &Options)
{
  Machine::MemoryControllerOptions McOptions;
  McOptions.Sockets = 4;
  McOptions.ReassertWhilePending = Options.ReassertWhilePending;
  Controllers = std::make_unique<Machine::MemoryControllerModel>(Csr(), McOptions);
  Controllers->SetSmiTrigger([this] { RaiseSmi(); });

  // Without the variable the driver's read fails and it takes all options as zero.
  if (Options.WriteSetup) {
    std::vector<uint8_t> Setup(PLATFORM_SETUP_DATA_SIZE);
    Setup[OFFSET_OF(PlatformSetupData, MemoryPowerManagement)] = Options.MemoryPowerManagement;
    Setup[OFFSET_OF(PlatformSetupData, OpportunisticSelfRefresh)] = Options.OpportunisticSelfRefresh;
    EFI_GUID Guid = PLATFORM_SETUP_VARIABLE_GUID;
    ASSERT_EQ(DxeCore.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(PLATFORM_SETUP_VARIABLE_NAME), &Guid,
                                                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                     Setup.size(), Setup.data()),
              EFI_SUCCESS);
  }

  // The record is followed by bytes that are not the HOB's, so a copy past
  // a short HOB would show.
  MemoryMapHob Map = PlatformFacts::BuildMemoryMapHob(Board);
  std::vector<uint8_t> Data(sizeof(Map) + 256, 0xA5);
  std::memcpy(Data.data(), &Map, sizeof(Map));
  // A member, because the configuration table keeps pointing at the list after Prepare returns;
  // 64-bit elements keep the HOBs aligned.
  HobSpace.assign(0x10000 / sizeof(uint64_t), 0);
  Hobs = std::make_unique<Dxe::HobListBuilder>(HobSpace.data(), HobSpace.size() * sizeof(uint64_t));
  // A smaller HobDataSize gives a short HOB, which CopyMemoryMapHob refuses, leaving the driver's
  // map zero.
  Hobs->AddGuidHob(gMemoryMapHobGuid, Data.data(), Options.HobDataSize.value_or(sizeof(Map)));
  ASSERT_EQ(DxeCore.InstallConfigurationTable(&gEfiHobListGuid, Hobs->List()), EFI_SUCCESS);

  Facts = std::make_unique<PlatformFacts::PlatformFactsProtocols>(Board);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(DxeCore.BootServices()->InstallProtocolInterface(&Handle, &gPlatformDataProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, Facts->PlatformDataInterface()),
            EFI_SUCCESS);
}

EFI_STATUS MemoryRasFixture::RunEntryInSmm()
{
  // Stays the result when a library constructor below fails and the entry is never reached.
  EFI_STATUS Status = EFI_LOAD_ERROR;
  M.Core.RunInSmm([&] {
    EFI_HANDLE Image = DxeCore.ImageHandle();
    EFI_SYSTEM_TABLE *St = DxeCore.SystemTable();
    if (EFI_ERROR(UefiBootServicesTableLibConstructor(Image, St)) ||
        EFI_ERROR(UefiRuntimeServicesTableLibConstructor(Image, St)) || EFI_ERROR(HobLibConstructor(Image, St)) ||
        EFI_ERROR(SmmServicesTableLibConstructor(Image, St))) {
      return;
    }
    Status = MemoryRasEntry(Image, St);
  });
  return Status;
}

EFI_STATUS MemoryRasFixture::Start(const PlatformFacts::BoardDescription &Board, const StartOptions &Options)
{
  Prepare(Board, Options);
  EFI_STATUS Status = RunEntryInSmm();
  VOID *Interface = nullptr;
  // Looked up whatever the entry returned; if nothing was installed, Ras stays unset and the
  // handler declines SMIs.
  if (M.Smst()->SmmLocateProtocol(&gMemoryRasProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
    Ras = static_cast<MemoryRasProtocol *>(Interface);
  }
  return Status;
}

void MemoryRasFixture::Overflow(uint8_t Node, uint8_t Channel, uint8_t Rank, uint8_t Device)
{
  // Threshold and injected count are both 100, so one call is enough to overflow the rank.
  Controllers->SetThreshold(Node, Channel, Rank, 100);
  Controllers->InjectCorrectedErrors(Node, Channel, Rank, 100, Device);
}

EFI_STATUS EFIAPI MemoryRasFixture::ErrorHandlerStandIn(EFI_HANDLE, const VOID *, VOID *, UINTN *)
{
  MemoryRasFixture *Self = Active;
  if (Self == nullptr || Self->Ras == nullptr) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  MemoryRasProtocol *Ras = Self->Ras;
  ServedSmi Smi;
  Ras->ScanCorrectedErrors(&Smi.OverflowNodes);
  for (uint8_t Node = 0; Node < MEMORY_MAP_MAX_NODES; Node++) {
    if ((Smi.OverflowNodes & (1u << Node)) == 0) {
      continue;
    }
    UINT8 Handled = 0;
    // Tried in order until one sets Handled; the returned status is ignored. Sparing and tagging
    // report 0 in this build, so the event falls through to ClearRankOverflow.
    MEMORY_RAS_EVENT Actions[] = {Ras->SparingEvent, Ras->DeviceTagEvent, Ras->ClearRankOverflow};
    for (MEMORY_RAS_EVENT Action : Actions) {
      Action(Node, MEMORY_RAS_EVENT_OVERFLOW, &Handled);
      if (Handled) {
        HandledEvent Event{Node, 0, 0, 0};
        Ras->GetLastErrorLocation(Node, &Event.Channel, &Event.Dimm, &Event.Rank);
        Smi.Handled.push_back(Event);
        // One taker ends the node's turn, so a second overflowed rank of that node waits for
        // another SMI.
        break;
      }
    }
  }
  // Recorded even when the scan found no node, so Served counts SMIs rather than overflows.
  Self->Served.push_back(Smi);
  return EFI_SUCCESS;
}

}  // namespace MemoryRasTest
