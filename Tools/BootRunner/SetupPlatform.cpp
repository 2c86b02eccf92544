#include "SetupPlatform.h"

#include <Protocol/HiiDatabase.h>

#include "Core.h"
#include "HobListBuilder.h"
#include "PcdDatabase.h"

namespace Boot {

std::unique_ptr<SetupPlatform> InstallSetupStandIns(Dxe::Core &Core, Dxe::HobListBuilder &Hobs,
                                                    Dxe::PcdDatabase &Pcd,
                                                    const SetupStandIns::BoardIdentity &Identity)
{
  auto Setup = std::make_unique<SetupPlatform>();
  EFI_BOOT_SERVICES *Bs = Core.BootServices();
  VOID *Database = nullptr;
  // A database already in place belongs to the boot, so Hii stays null and no second one is
  // installed.
  if (Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Database) != EFI_SUCCESS) {
    Setup->Hii = std::make_unique<Dxe::Hii>(Core.SystemTable());
    Setup->Hii->InstallProtocols();
  }
  Setup->StandIns = SetupStandIns::InstallSetupStandIns(Bs, Hobs, Pcd, Identity);
  return Setup;
}

}  // namespace Boot
