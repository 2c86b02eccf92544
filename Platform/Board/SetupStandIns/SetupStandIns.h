// Stand-ins for what the setup driver finds left by the platform before it
// starts: the board description protocol (board identifier and the board's
// defaults of six setup questions), the platform feature HOB, the boot mode
// of the PHIT HOB, and the dynamic PCDs the save-time check sets.
//
//   SetupStandIns::SetupStandIns StandIns(Identity);
//   StandIns.AddHobs(Hobs);            // before the driver runs
//   StandIns.DeclarePcds(Pcd);
//   StandIns.Install(Core.BootServices());
#pragma once

#include <Pi/PiBootMode.h>
#include <Protocol/PlatformType.h>
#include <Uefi/Uefi.h>

#include <cstdint>
#include <memory>

namespace Dxe {
class HobListBuilder;
class PcdDatabase;
}  // namespace Dxe

namespace SetupStandIns {

// Tokens of the dynamic boolean PCDs that follow the SMM setup options.
constexpr UINTN PcdSmmSaveState = 0x05;
constexpr UINTN PcdTargetedSmi[3] = {0x31, 0x32, 0x33};

// What the board reports about itself.  The defaults describe the embedded
// default board: a two-socket board with flash protection.
struct BoardIdentity {
  uint8_t BoardId = 0x01;
  uint8_t PciePortConfig1Default = 3;     // Auto
  uint8_t PciePortConfig2Default = 3;     // Auto
  uint8_t SubtractiveDecodeDefault = 0;   // Enabled
  uint8_t PchLanSupported = 1;
  uint8_t GbeRootPortDefault = 0xFF;      // no root port for the LAN
  uint8_t GbeRegionValidDefault = 1;
  bool HasPlatformFeatureHob = true;
  uint16_t PlatformFeature = 0;           // the feature word of the HOB
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
};

// The board description record as the platform lays it out.
PlatformTypeProtocol BuildPlatformType(const BoardIdentity &Identity);

class SetupStandIns {
 public:
  explicit SetupStandIns(const BoardIdentity &Identity = BoardIdentity());
  SetupStandIns(const SetupStandIns &) = delete;
  SetupStandIns &operator=(const SetupStandIns &) = delete;

  // The feature HOB (when the identity has one) and the PHIT boot mode.
  void AddHobs(Dxe::HobListBuilder &Hobs) const;
  // Declares the four boolean PCDs FALSE (a token already declared is kept).
  void DeclarePcds(Dxe::PcdDatabase &Pcd) const;
  // Installs the board description protocol on a new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);

  PlatformTypeProtocol *PlatformType() { return Record_.get(); }
  const BoardIdentity &Identity() const { return Identity_; }

 private:
  BoardIdentity Identity_;
  std::unique_ptr<PlatformTypeProtocol> Record_;
  EFI_HANDLE Handle_ = nullptr;
};

// For the boot runner: everything above in one call; the returned object
// holds the protocol's record and must outlive the boot.
std::unique_ptr<SetupStandIns> InstallSetupStandIns(EFI_BOOT_SERVICES *Bs, Dxe::HobListBuilder &Hobs,
                                                    Dxe::PcdDatabase &Pcd,
                                                    const BoardIdentity &Identity = BoardIdentity());

}  // namespace SetupStandIns
