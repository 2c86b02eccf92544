// The runtime-services table SMM code calls instead of the UEFI one.  It is
// a copy taken while the firmware still owns memory: the service pointers
// it holds are the firmware's own, so a later patch of the UEFI table by
// the operating system does not reach SMM.  Publish puts it into the SMM
// configuration table under gSmmRuntimeServicesTableGuid.
#pragma once
#include <Guid/SmmRuntimeServicesTable.h>
#include <Pi/PiSmmCis.h>

namespace Smm {

class SmmRuntimeServices {
public:
  explicit SmmRuntimeServices(const EFI_RUNTIME_SERVICES &Firmware) : Services(Firmware) {}

  EFI_RUNTIME_SERVICES *Table() { return &Services; }
  EFI_STATUS Publish(EFI_SMM_SYSTEM_TABLE2 *Smst)
  {
    return Smst->SmmInstallConfigurationTable(Smst, &gSmmRuntimeServicesTableGuid, &Services, sizeof(Services));
  }

private:
  EFI_RUNTIME_SERVICES Services;
};

}  // namespace Smm
