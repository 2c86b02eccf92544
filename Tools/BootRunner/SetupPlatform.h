// What the setup driver needs from the platform in a boot of the runner:
// the HII layer (unless the boot already has one) and the setup stand-ins
// (board description protocol, platform feature HOB, boot mode, the PCDs
// its save-time check sets).
#pragma once

#include <memory>

#include "Hii.h"
#include "SetupStandIns.h"

namespace Dxe {
class Core;
class HobListBuilder;
class PcdDatabase;
}  // namespace Dxe

namespace Boot {

struct SetupPlatform {
  std::unique_ptr<Dxe::Hii> Hii;  // null when the boot brought its own
  std::unique_ptr<SetupStandIns::SetupStandIns> StandIns;
};

// Installs them before the first driver is dispatched; the result must
// live as long as the boot.
std::unique_ptr<SetupPlatform> InstallSetupStandIns(Dxe::Core &Core, Dxe::HobListBuilder &Hobs,
                                                    Dxe::PcdDatabase &Pcd,
                                                    const SetupStandIns::BoardIdentity &Identity = {});

}  // namespace Boot
