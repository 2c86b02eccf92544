// The HII protocols the setup driver uses.  The forms, the configuration
// access and the first-boot defaults need them; on a platform that lacks
// them the driver still keeps the stored record and its variables.
#pragma once

#include <Uefi/UefiInternalFormRepresentation.h>

#if __has_include(<Protocol/HiiConfigAccess.h>)
#define SETUP_HAVE_HII 1
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiPackageList.h>
#include <Protocol/HiiString.h>
#else
#define SETUP_HAVE_HII 0
#endif
