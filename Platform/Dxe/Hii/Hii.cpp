// The HII layer as a whole: protocol installation and the image's package
// list.
#include "Hii.h"

#include <cstring>

namespace Dxe {

// Joins the database, the routing and the browser over one system table and publishes their
// protocols. The members are built in that order, because the routing refers to the database and
// the browser to both. InstallImagePackageList works apart from them: it only puts a package list
// on an image handle.
Hii::Hii(EFI_SYSTEM_TABLE *SystemTable)
    : St_(SystemTable), Routing_(SystemTable, Database_), Browser_(SystemTable, Database_, Routing_)
{
}

EFI_STATUS Hii::InstallProtocols(EFI_HANDLE *Handle)
{
  EFI_HANDLE Local = nullptr;
  EFI_HANDLE *Target = Handle != nullptr ? Handle : &Local;
  EFI_BOOT_SERVICES *Bs = St_->BootServices;
  struct {
    EFI_GUID *Guid;
    VOID *Interface;
  } const Protocols[] = {
      {&gEfiHiiDatabaseProtocolGuid, DatabaseProtocol()},
      {&gEfiHiiStringProtocolGuid, StringProtocol()},
      {&gEfiHiiConfigRoutingProtocolGuid, ConfigRoutingProtocol()},
      {&gEfiFormBrowser2ProtocolGuid, FormBrowserProtocol()},
  };
  for (const auto &P : Protocols) {
    // If *Target is null, the first call creates the handle and stores it there, so the later
    // protocols join the same handle.
    EFI_STATUS Status = Bs->InstallProtocolInterface(Target, P.Guid, EFI_NATIVE_INTERFACE, P.Interface);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Hii::InstallImagePackageList(EFI_HANDLE ImageHandle, const void *PackageList, size_t Size,
                                        EFI_HII_PACKAGE_LIST_HEADER **Copy)
{
  if (ImageHandle == nullptr || PackageList == nullptr || Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_PACKAGE_LIST_HEADER Header;
  std::memcpy(&Header, PackageList, sizeof(Header));
  // An exact match is required, so neither trailing bytes nor a truncated list gets through.
  if (Header.PackageLength != Size) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Buffer = nullptr;
  EFI_STATUS Status = St_->BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(Buffer, PackageList, Size);
  Status = St_->BootServices->InstallProtocolInterface(&ImageHandle, &gEfiHiiPackageListProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, Buffer);
  if (EFI_ERROR(Status)) {
    // Without an installed interface nobody would own the copy, so it is released here.
    St_->BootServices->FreePool(Buffer);
    return Status;
  }
  if (Copy != nullptr) {
    *Copy = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Buffer);
  }
  return EFI_SUCCESS;
}

}  // namespace Dxe
