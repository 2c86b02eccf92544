// InstallConfigurationTable: the system table's list of GUID-named tables.
#include "Core.h"

#include <algorithm>

namespace Dxe {

EFI_STATUS Core::InstallConfigurationTable(EFI_GUID *Guid, VOID *Table)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if(ConfigTables_.begin(), ConfigTables_.end(),
                         [Guid](const EFI_CONFIGURATION_TABLE &Entry) { return Entry.VendorGuid == *Guid; });
  if (It != ConfigTables_.end()) {
    if (Table != nullptr) {
      It->VendorTable = Table;  // replace
    } else {
      ConfigTables_.erase(It);  // a NULL table removes the entry
    }
  } else {
    if (Table == nullptr) {
      return EFI_NOT_FOUND;
    }
    ConfigTables_.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  }
  St_.NumberOfTableEntries = ConfigTables_.size();
  St_.ConfigurationTable = ConfigTables_.empty() ? nullptr : ConfigTables_.data();
  UpdateTableCrcs();

  // Whoever waits for this table listens to the event group of its GUID.
  Events_.SignalGroup(*Guid);
  return EFI_SUCCESS;
}

}  // namespace Dxe
