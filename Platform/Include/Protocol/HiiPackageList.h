// The package list an image carries as its HII resource.  The image loader
// installs it on the image handle; the interface is a pointer to the
// package list itself (header followed by its packages), which the driver
// may patch before it registers the list with the HII database.
#pragma once
#include <Uefi/UefiInternalFormRepresentation.h>

#define EFI_HII_PACKAGE_LIST_PROTOCOL_GUID \
  { 0x6A1EE763, 0xD47A, 0x43B4, { 0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC } }
inline EFI_GUID gEfiHiiPackageListProtocolGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;

typedef EFI_HII_PACKAGE_LIST_HEADER *EFI_HII_PACKAGE_LIST_PROTOCOL;
