// The HII platform layer of the host DXE core in one piece: the database
// and string protocols, the configuration routing and the form-browser
// stand-in, all over one system table.  The boot runner builds it once the
// core's boot services are filled and installs its protocols:
//
//   Dxe::Hii Hii(Core.SystemTable());
//   Hii.InstallProtocols();
//   ...
//   Hii.InstallImagePackageList(ImageHandle, Bytes.data(), Bytes.size());
#pragma once

#include "ConfigRouting.h"
#include "FormBrowser.h"
#include "HiiDatabase.h"

#include <Protocol/HiiPackageList.h>
#include <Uefi/Uefi.h>

namespace Dxe {

class Hii {
 public:
  explicit Hii(EFI_SYSTEM_TABLE *SystemTable);
  Hii(const Hii &) = delete;
  Hii &operator=(const Hii &) = delete;

  HiiDatabase &Database() { return Database_; }
  HiiConfigRouting &Routing() { return Routing_; }
  FormBrowser &Browser() { return Browser_; }

  EFI_HII_DATABASE_PROTOCOL *DatabaseProtocol() { return Database_.Protocol(); }
  EFI_HII_STRING_PROTOCOL *StringProtocol() { return Database_.StringProtocol(); }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRoutingProtocol() { return Routing_.Protocol(); }
  EFI_FORM_BROWSER2_PROTOCOL *FormBrowserProtocol() { return Browser_.Protocol(); }

  // Installs the database, string, configuration-routing and form-browser
  // protocols on *Handle (a new handle when it is NULL or Handle is NULL).
  EFI_STATUS InstallProtocols(EFI_HANDLE *Handle = nullptr);

  // Gives an image its HII resource as the image loader does: a pool copy
  // of the package list (Size bytes, which its header's length must equal)
  // installed on ImageHandle as EFI_HII_PACKAGE_LIST_PROTOCOL.  The copy is
  // the driver's to patch before it registers the list; *Copy gets it.
  EFI_STATUS InstallImagePackageList(EFI_HANDLE ImageHandle, const void *PackageList, size_t Size,
                                     EFI_HII_PACKAGE_LIST_HEADER **Copy = nullptr);

 private:
  EFI_SYSTEM_TABLE *St_;
  HiiDatabase Database_;
  HiiConfigRouting Routing_;
  FormBrowser Browser_;
};

}  // namespace Dxe
