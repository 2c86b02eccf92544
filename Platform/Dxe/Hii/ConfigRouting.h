// EFI_HII_CONFIG_ROUTING_PROTOCOL of the host platform.
//
// Requests and responses are routed by their header: the PATH picks the
// handle whose device path it spells and that carries a configuration-
// access protocol; GUID and NAME go along to that driver, which serves the
// store they name.  Responses to ExtractConfig and ExportConfig carry,
// after each store's configuration, its defaults as ALTCFG blocks for each
// default store the store's questions have defaults in; they come from the
// forms of the package lists registered for that driver handle.
//
// The handle search, the driver calls and the pool for returned strings
// all go through the boot services of the system table given.
#pragma once

#include "ConfigString.h"
#include "HiiDatabase.h"
#include "IfrForms.h"

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Uefi/Uefi.h>

#include <string>
#include <vector>

namespace Dxe {

class HiiConfigRouting {
 public:
  HiiConfigRouting(EFI_SYSTEM_TABLE *SystemTable, HiiDatabase &Database);
  HiiConfigRouting(const HiiConfigRouting &) = delete;
  HiiConfigRouting &operator=(const HiiConfigRouting &) = delete;

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol() { return &Instance_.Protocol; }
  static HiiConfigRouting *FromProtocol(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This);

  // --- The protocol's services, with its statuses.
  EFI_STATUS ExtractConfig(const CHAR16 *Request, EFI_STRING *Progress, EFI_STRING *Results);
  EFI_STATUS ExportConfig(EFI_STRING *Results);
  EFI_STATUS RouteConfig(const CHAR16 *Configuration, EFI_STRING *Progress);
  EFI_STATUS BlockToConfig(const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize, EFI_STRING *Config,
                           EFI_STRING *Progress);
  EFI_STATUS ConfigToBlock(const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress);
  EFI_STATUS GetAltConfig(const CHAR16 *ConfigResp, const EFI_GUID *Guid, const CHAR16 *Name,
                          const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                          EFI_STRING *AltCfgResp);

  // --- Host API.
  // The handle carrying a configuration-access protocol and the device
  // path Path (bytes, end node included); nullptr when none does.
  EFI_HANDLE FindTarget(const std::vector<uint8_t> &Path) const;
  // The form sets registered for DriverHandle (every package list whose
  // driver handle it is).
  std::vector<IfrFormSet> FormSetsOf(EFI_HANDLE DriverHandle) const;
  // The ALTCFG blocks for the configuration Config (one store's header and
  // elements) answered by Target, each starting with '&'; the defaults are
  // limited to the bytes Config covers.
  std::u16string AltResponses(EFI_HANDLE Target, std::u16string_view Config) const;
  // The device path bytes of Handle (empty when it has none).
  std::vector<uint8_t> DevicePathOf(EFI_HANDLE Handle) const;

 private:
  struct ProtocolInstance {
    EFI_HII_CONFIG_ROUTING_PROTOCOL Protocol;
    HiiConfigRouting *Owner;
  };

  // A pool copy of Text for a caller; nullptr when the pool fails.
  EFI_STRING PoolString(const std::u16string &Text) const;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessOf(EFI_HANDLE Handle) const;
  // The handle and configuration-access protocol that serve the
  // configuration One, which starts at At in the caller's string: on
  // failure *Progress names the fault (the header's error, or its start
  // when no handle has its PATH) and the status is returned.
  EFI_STATUS Dispatch(std::u16string_view One, const CHAR16 *At, EFI_STRING *Progress, EFI_HANDLE *Target,
                      EFI_HII_CONFIG_ACCESS_PROTOCOL **Access) const;
  // Takes a driver's pool string: its text, the pool freed.
  std::u16string TakeDriverString(EFI_STRING Text) const;

  EFI_SYSTEM_TABLE *St_;
  HiiDatabase &Db_;
  ProtocolInstance Instance_;
};

// Size of a device path up to and including its end node, or 0 when no end
// node comes within MaxDevicePathSize (or a node is shorter than its own
// header).
constexpr size_t MaxDevicePathSize = 0x10000;
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace Dxe
