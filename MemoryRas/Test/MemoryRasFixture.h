// A small machine for the memory RAS driver: the SMM machine (processors,
// SMM core, CSR files of four sockets), a DXE core with the variable store
// holding the setup record, the HOB list with the board's memory map, the
// platform data protocol, the register-access stand-in in the SMM database
// and the memory-controller model, whose SMI enters SMM.  A root SMI
// handler plays the error handler: it scans for overflowed nodes and offers
// each to the event slots in order, then takes the failing location.
#pragma once

#include "CsrAccessStandIn.h"
#include "MemoryControllerModel.h"
#include "MemoryRasSmm.h"
#include "PlatformFactsBuilder.h"
#include "SmmFixture.h"

#include <Core.h>
#include <HobListBuilder.h>
#include <MemoryServices.h>
#include <VariableStore.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace MemoryRasTest {

// The software SMI command the fixture uses to enter SMM for the memory
// controller's SMI: the SMM core serves every SMI's root handlers alike.
constexpr uint8_t MemoryControllerSmiCommand = 0x5D;

struct StartOptions {
  bool WriteSetup = true;
  uint8_t MemoryPowerManagement = 0;
  uint8_t OpportunisticSelfRefresh = 2;
  std::optional<uint64_t> HobDataSize;    // default: the whole record
  bool ReassertWhilePending = false;
};

struct HandledEvent {
  uint8_t Node;
  UINT8 Channel, Dimm, Rank;
};

struct ServedSmi {
  UINT32 OverflowNodes = 0;
  std::vector<HandledEvent> Handled;
};

// Boards: two sockets of two controllers with DimmsPerChannel DIMMs in each
// of their two channels, or (FourChannels) socket 0 with one controller of
// four channels and one DIMM each.
PlatformFacts::BoardDescription MakeBoard(unsigned DimmsPerChannel, bool Lockstep = false, bool X4 = false,
                                          bool FourChannels = false);

class MemoryRasFixture : public ::testing::Test {
 protected:
  MemoryRasFixture();
  ~MemoryRasFixture() override;

  // Builds the platform facts of Board and runs the driver's entry (with
  // its library constructors) in SMM, as the SMM core's dispatcher would.
  EFI_STATUS Start(const PlatformFacts::BoardDescription &Board, const StartOptions &Options = {});
  // Only the platform side of Start: variables, HOBs and protocols.
  void Prepare(const PlatformFacts::BoardDescription &Board, const StartOptions &Options);
  EFI_STATUS RunEntryInSmm();

  // Errors that overflow the rank at once (its threshold is set first).
  void Overflow(uint8_t Node, uint8_t Channel, uint8_t Rank, uint8_t Device);
  void RaiseSmi() { M.Core.EnterSmmOnSoftwareSmi(MemoryControllerSmiCommand); }

  Machine::CsrSpace &Csr() { return M.Platform.Csr(); }

  SmmTest::SmmMachine M;
  Dxe::MemoryServices DxeMemory{*M.Memory};
  Dxe::Core DxeCore{M.Clock};
  Dxe::VariableStore Variables;
  Board::CsrAccessStandIn CsrStandIn{M.Platform.Csr()};
  std::unique_ptr<Machine::MemoryControllerModel> Controllers;
  std::unique_ptr<PlatformFacts::PlatformFactsProtocols> Facts;
  std::vector<uint64_t> HobSpace;
  std::unique_ptr<Dxe::HobListBuilder> Hobs;
  MemoryRasProtocol *Ras = nullptr;
  std::vector<ServedSmi> Served;

 private:
  static EFI_STATUS EFIAPI ErrorHandlerStandIn(EFI_HANDLE, const VOID *, VOID *, UINTN *);
  static MemoryRasFixture *Active;
  EFI_HANDLE RootHandle = nullptr;
};

}  // namespace MemoryRasTest
