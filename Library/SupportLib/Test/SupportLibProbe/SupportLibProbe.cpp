// A minimal driver image linking the support library: it initialises its
// own copy of the library, builds a variable name with the print routine,
// reads that variable and reports the dword it holds as a progress code.
// The SMM build initialises the SMM variant instead and, in SMM, reports
// through the SMM status-code protocol and reads the variable through the
// SMM runtime services when there are any.
#include <SupportLib.h>

#include "SupportLibProbe.h"

EFI_STATUS EFIAPI SupportLibProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;
#if SUPPORT_LIB_SMM
  Status = InitSmmSupportLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (LibInSmm && LibRuntimeServices == NULL) {
    return ReportProgressCode(PROBE_CODE_NO_RUNTIME);
  }
#else
  InitSupportLib(ImageHandle, SystemTable);
#endif

  CHAR16 Name[32];
  StrPrintN(Name, ARRAY_SIZE(Name), u"H[%d]R[%d](%a)BSH", 0, 1, "PCI0");
  EFI_GUID Guid = PROBE_VARIABLE_GUID;
  UINT32 Code = 0;
  if (LibInSmm) {
    // No pool to grow into in SMM: read into the caller's own buffer.
    UINTN Size = sizeof(Code);
    Status = LibRuntimeServices->GetVariable(Name, &Guid, NULL, &Size, &Code);
  } else {
    VOID *Data = NULL;
    UINTN Size = 0;
    Status = GetVariableRealloc(Name, &Guid, &Size, &Data);
    if (!EFI_ERROR(Status) && Size >= sizeof(Code)) {
      Code = *static_cast<UINT32 *>(Data);
    }
    if (Data != NULL) {
      LibBootServices->FreePool(Data);
    }
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ReportProgressCode(Code);
}
