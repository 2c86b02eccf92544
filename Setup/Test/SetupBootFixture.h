// One boot of the setup driver image on the host platform: the machine of
// the default board, the DXE core with memory, variables, HOBs, PCDs and
// the HII layer, the platform facts and the setup stand-ins.  Boots of one
// fixture share the non-volatile variable store, as boots of one machine.
#pragma once

#include <Board.h>
#include <BoardAdapter.h>
#include <Core.h>
#include <Hii.h>
#include <HobListBuilder.h>
#include <ImageServices.h>
#include <MemoryServices.h>
#include <PcdDatabase.h>
#include <PlatformFactsBuilder.h>
#include <SetupStandIns.h>
#include <VariableStore.h>

#include <PlatformSetupData.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SetupTest {

struct BootOptions {
  SetupStandIns::BoardIdentity Identity;
  bool PlatformInfoHob = true;
  bool PlatformData = true;
  bool MemoryMapHob = true;
  bool Hii = true;
  // Changes the memory map HOB's data before it is added.
  std::function<void(std::vector<uint8_t> &)> EditMemoryMap;
  // Changes the default board before the machine is built.
  std::function<void(Machine::Board &)> EditBoard;
  // Runs on the machine before the driver: CPUID or register changes.
  std::function<void(Machine::BuiltMachine &)> Prepare;
};

// Everything of one boot; torn down in reverse order.
struct Boot {
  Machine::Board Board;
  Machine::BuiltMachine Machine;
  std::unique_ptr<Dxe::MemoryServices> Memory;
  std::unique_ptr<Dxe::Core> Core;
  std::unique_ptr<Dxe::VariableStore> Variables;
  std::unique_ptr<Dxe::HobListBuilder> Hobs;
  std::unique_ptr<Dxe::PcdDatabase> Pcd;
  std::unique_ptr<Dxe::Hii> Hii;
  std::unique_ptr<PlatformFacts::PlatformFactsProtocols> Facts;
  std::unique_ptr<SetupStandIns::SetupStandIns> StandIns;
  std::unique_ptr<Dxe::ImageServices> Images;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;

  ~Boot();

  EFI_BOOT_SERVICES *Bs() { return Core->BootServices(); }
  EFI_RUNTIME_SERVICES *Rt() { return Core->RuntimeServices(); }
  // A variable's bytes; empty when absent.  *Attributes gets its attributes.
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes = nullptr) const;
  std::vector<uint8_t> SetupVariable(const std::u16string &Name, UINT32 *Attributes = nullptr) const;
  PlatformSetupData Record() const;
  template <typename Interface>
  Interface *Locate(EFI_GUID &Guid)
  {
    VOID *Found = nullptr;
    return Bs()->LocateProtocol(&Guid, nullptr, &Found) == EFI_SUCCESS ? static_cast<Interface *>(Found) : nullptr;
  }
  // The HII handle of the setup package list (nullptr when none).
  EFI_HII_HANDLE SetupHiiHandle();
};

class SetupBootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the platform of a new boot over the shared store; the driver
  // has not run yet.
  std::unique_ptr<Boot> Prepare(const BootOptions &Options = BootOptions());
  // Runs the driver image in B.
  void RunDriver(Boot &B);
  std::unique_ptr<Boot> RunBoot(const BootOptions &Options = BootOptions())
  {
    auto B = Prepare(Options);
    RunDriver(*B);
    return B;
  }

  std::filesystem::path Root;
  std::filesystem::path Nvram;
  unsigned ImageCopies = 0;
};

// The record the first boot of the default board must leave: every
// standard default, the image's surviving bytes and the board's bytes.
PlatformSetupData ExpectedFirstBootRecord(const SetupStandIns::BoardIdentity &Identity, uint32_t SocketBitmap);

// Offset of the first byte where two records differ, or -1.
long FirstDifference(const PlatformSetupData &A, const PlatformSetupData &B);

}  // namespace SetupTest
