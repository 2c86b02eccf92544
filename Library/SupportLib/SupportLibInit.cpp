// The library's set-once globals, its initialisation in DXE and in SMM, and
// the services found through them: configuration tables, the DXE services
// table and progress codes through the status-code protocol.
#include "SupportLibInternal.h"

#include <Guid/SmmRuntimeServicesTable.h>

EFI_SYSTEM_TABLE *LibSystemTable;
EFI_BOOT_SERVICES *LibBootServices;
EFI_RUNTIME_SERVICES *LibRuntimeServices;
EFI_HANDLE LibImageHandle;
DXE_SERVICES *LibDxeServices;
EFI_STATUS_CODE_PROTOCOL *LibStatusCode;
EFI_SMM_STATUS_CODE_PROTOCOL *LibSmmStatusCode;
UINT8 LibStatusCodeLocked;
UINT8 LibInSmm;
#if SUPPORT_LIB_SMM
EFI_SMM_BASE2_PROTOCOL *LibSmmBase2;
EFI_SMM_SYSTEM_TABLE2 *LibSmst;
#endif

VOID EFIAPI InitSupportLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (LibSystemTable != NULL || SystemTable == NULL) {
    return;
  }
  LibSystemTable = SystemTable;
  LibBootServices = SystemTable->BootServices;
  LibRuntimeServices = SystemTable->RuntimeServices;
  LibImageHandle = ImageHandle;
}

static VOID *FindInTable(const EFI_CONFIGURATION_TABLE *Table, UINTN Entries, const EFI_GUID *Guid)
{
  if (Table == NULL || Guid == NULL) {
    return NULL;
  }
  for (UINTN Index = 0; Index < Entries; Index++) {
    if (CompareBytes(&Table[Index].VendorGuid, Guid, sizeof(EFI_GUID)) == 0) {
      return Table[Index].VendorTable;
    }
  }
  return NULL;
}

VOID *EFIAPI FindConfigurationTable(const EFI_GUID *Guid)
{
#if SUPPORT_LIB_SMM
  // SMM code trusts only what lies in SMRAM: the SMM configuration table.
  if (LibSmst == NULL) {
    return NULL;
  }
  return FindInTable(LibSmst->SmmConfigurationTable, LibSmst->NumberOfTableEntries, Guid);
#else
  if (LibSystemTable == NULL) {
    return NULL;
  }
  return FindInTable(LibSystemTable->ConfigurationTable, LibSystemTable->NumberOfTableEntries, Guid);
#endif
}

EFI_STATUS EFIAPI GetDxeServicesTable(DXE_SERVICES **Table)
{
  if (LibDxeServices == NULL) {
    // Not cached on failure: the DXE core may publish the table later.
    LibDxeServices = static_cast<DXE_SERVICES *>(FindConfigurationTable(&gEfiDxeServicesTableGuid));
    if (LibDxeServices == NULL) {
      return EFI_NOT_AVAILABLE_YET;
    }
  }
  if (Table != NULL) {
    *Table = LibDxeServices;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateStatusCodeProtocol(VOID)
{
#if SUPPORT_LIB_SMM
  if (LibInSmm) {
    if (LibSmmStatusCode != NULL) {
      return EFI_SUCCESS;
    }
    if (LibStatusCodeLocked || LibSmst == NULL) {
      return EFI_UNSUPPORTED;
    }
    VOID *Interface = NULL;
    EFI_STATUS Status = LibSmst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, NULL, &Interface);
    LibSmmStatusCode = EFI_ERROR(Status) ? NULL : static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(Interface);
    return Status;
  }
#endif
  if (LibStatusCode != NULL) {
    return EFI_SUCCESS;
  }
  if (LibStatusCodeLocked) {
    return EFI_UNSUPPORTED;
  }
  if (LibBootServices == NULL) {
    return EFI_NOT_READY;
  }
  VOID *Interface = NULL;
  EFI_STATUS Status = LibBootServices->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, &Interface);
  LibStatusCode = EFI_ERROR(Status) ? NULL : static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  return Status;
}

EFI_STATUS EFIAPI ReportProgressCode(EFI_STATUS_CODE_VALUE Value)
{
#if SUPPORT_LIB_SMM
  if (LibInSmm) {
    // The lookup was made once at initialisation; an SMI handler never
    // searches the protocol database for it.
    if (LibSmmStatusCode == NULL) {
      return EFI_NOT_FOUND;
    }
    return LibSmmStatusCode->ReportStatusCode(LibSmmStatusCode, EFI_PROGRESS_CODE, Value, 0, NULL, NULL);
  }
#endif
  EFI_STATUS Status = LocateStatusCodeProtocol();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return LibStatusCode->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, NULL, NULL);
}

#if SUPPORT_LIB_SMM
EFI_STATUS EFIAPI InitSmmSupportLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  InitSupportLib(ImageHandle, SystemTable);

  if (LibSmmBase2 == NULL) {
    if (LibBootServices == NULL) {
      return EFI_NOT_READY;
    }
    VOID *Interface = NULL;
    EFI_STATUS Status = LibBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, &Interface);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    LibSmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
  }

  BOOLEAN InSmram = FALSE;
  EFI_STATUS Status = LibSmmBase2->InSmm(LibSmmBase2, &InSmram);
  if (EFI_ERROR(Status) || !InSmram) {
    return EFI_SUCCESS;
  }

  Status = LibSmmBase2->GetSmstLocation(LibSmmBase2, &LibSmst);
  if (EFI_ERROR(Status)) {
    LibSmst = NULL;
    return Status;
  }

  // Fail closed: the UEFI runtime-services table lies in memory the
  // operating system owns and can patch, so SMM code never calls through
  // it.  Without the SMM runtime-services table there are no runtime
  // services in SMM at all.
  LibInSmm = 1;
  LibStatusCodeLocked = 0;
  LibRuntimeServices = static_cast<EFI_RUNTIME_SERVICES *>(FindConfigurationTable(&gSmmRuntimeServicesTableGuid));

  (VOID)LocateStatusCodeProtocol();
  LibStatusCodeLocked = 1;
  return EFI_SUCCESS;
}
#endif
