// The setup forms as one HII package list (list header, forms package with
// the setup form set, en-US and x-Qel string packages, end package),
// generated from the setup tables; driver code links it freestanding
// through the FwSetupForms library.  The setup driver publishes a writable
// copy: start-up patches the copy, never this array.
#pragma once

#include <Uefi/UefiBaseType.h>

extern const UINT8 gSetupFormsPackageList[];
extern const UINTN gSetupFormsPackageListSize;
