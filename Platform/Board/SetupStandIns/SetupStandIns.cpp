/*
 * Turns a board identity into the things a setup driver looks up when it starts: a protocol
 * record, HOB data and PCD declarations. A SetupStandIns object keeps a copy of the identity and
 * owns the record on the heap. AddHobs and DeclarePcds write into the builders passed to them,
 * while Install publishes the address of the record itself, so the record must stay alive while
 * the protocol is in use. InstallSetupStandIns runs the three steps and hands the owner to the
 * caller.
 */
#include "SetupStandIns.h"

#include <Guid/PlatformFeatureHob.h>

#include <cstring>

#include "HobListBuilder.h"
#include "PcdDatabase.h"

namespace SetupStandIns {

PlatformTypeProtocol BuildPlatformType(const BoardIdentity &Identity)
{
  PlatformTypeProtocol Record;
  // Fields and padding that the assignments below do not reach read as zero.
  std::memset(&Record, 0, sizeof(Record));
  Record.PciePortConfig1Default = Identity.PciePortConfig1Default;
  Record.PciePortConfig2Default = Identity.PciePortConfig2Default;
  Record.SubtractiveDecodeDefault = Identity.SubtractiveDecodeDefault;
  Record.PchLanSupported = Identity.PchLanSupported;
  Record.GbeRootPortDefault = Identity.GbeRootPortDefault;
  Record.GbeRegionValidDefault = Identity.GbeRegionValidDefault;
  Record.BoardId = Identity.BoardId;
  return Record;
}

SetupStandIns::SetupStandIns(const BoardIdentity &Identity)
    : Identity_(Identity), Record_(std::make_unique<PlatformTypeProtocol>(BuildPlatformType(Identity)))
{
}

void SetupStandIns::AddHobs(Dxe::HobListBuilder &Hobs) const
{
  Hobs.SetBootMode(Identity_.BootMode);
  if (Identity_.HasPlatformFeatureHob) {
    // The producer's record is longer; the setup driver reads its first word.
    uint8_t Data[8] = {};
    // The two-byte feature word fills bytes 0 and 1; the other six stay zero.
    std::memcpy(Data, &Identity_.PlatformFeature, sizeof(Identity_.PlatformFeature));
    Hobs.AddGuidHob(gPlatformFeatureHobGuid, Data, sizeof(Data));
  }
}

void SetupStandIns::DeclarePcds(Dxe::PcdDatabase &Pcd) const
{
  auto Declare = [&Pcd](UINTN Token) {
    // The test comes first so that a value declared earlier is not replaced by FALSE.
    if (!Pcd.Declared(Token)) {
      Pcd.Declare(Token, Dxe::PcdWidth::Bool, 0);
    }
  };
  Declare(PcdSmmSaveState);
  for (UINTN Token : PcdTargetedSmi) {
    Declare(Token);
  }
}

EFI_STATUS SetupStandIns::Install(EFI_BOOT_SERVICES *Bs)
{
  // A null handle asks for a new one; without this reset a second call would add to the handle of
  // the first.
  Handle_ = nullptr;
  return Bs->InstallProtocolInterface(&Handle_, &gPlatformTypeProtocolGuid, EFI_NATIVE_INTERFACE, Record_.get());
}

std::unique_ptr<SetupStandIns> InstallSetupStandIns(EFI_BOOT_SERVICES *Bs, Dxe::HobListBuilder &Hobs,
                                                    Dxe::PcdDatabase &Pcd, const BoardIdentity &Identity)
{
  auto StandIns = std::make_unique<SetupStandIns>(Identity);
  StandIns->AddHobs(Hobs);
  StandIns->DeclarePcds(Pcd);
  StandIns->Install(Bs);
  return StandIns;
}

}  // namespace SetupStandIns
