// What the SMM build of the support library adds: the SMM base protocol and
// the SMM system table it found, and its initialisation.  Included by
// SupportLib.h in the SMM build (SUPPORT_LIB_SMM=1).
#pragma once
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmBase2.h>

extern EFI_SMM_BASE2_PROTOCOL *LibSmmBase2;
extern EFI_SMM_SYSTEM_TABLE2 *LibSmst;

// InitSupportLib, then, when the image runs in SMM: the SMM system table,
// the SMM runtime-services table in place of the UEFI one (or none at all,
// LibRuntimeServices NULL, when the SMM configuration table lacks it) and the
// SMM status-code protocol, looked up once.  Outside SMM the library stays
// in its DXE state.  Boot services are used here only, at driver entry;
// once in SMM the library's pool, variable and firmware-volume routines
// refuse work that would need them.
EFI_STATUS EFIAPI InitSmmSupportLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
