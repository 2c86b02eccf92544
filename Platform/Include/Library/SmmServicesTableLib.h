// The SMM system table of an SMM driver, found once by the library
// constructor through SMM Base2.
#pragma once
#include <Pi/PiSmmCis.h>

extern "C" {
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;

EFI_STATUS EFIAPI SmmServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// TRUE once the constructor found the table (the driver runs in SMM).
BOOLEAN EFIAPI InSmm(VOID);
}
