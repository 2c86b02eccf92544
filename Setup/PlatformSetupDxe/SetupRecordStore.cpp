// The stored setup record: whole-record reads and saves of TavekSetup and
// the repair of fields the forms could never have stored.
#include "PlatformSetupDxe.h"

#include <SetupRecordImages.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_STATUS ReadSetupRecord(PlatformSetupData *Record, UINT32 *Attributes)
{
  // Read into a scratch record first: a variable of another size (a record
  // of an older layout, a torn write) is no record at all, and must neither
  // be taken for one nor leave part of itself in the caller's copy.
  static PlatformSetupData Scratch;
  UINTN Size = sizeof(Scratch);
  UINT32 Read = 0;
  EFI_STATUS Status =
      gRT->GetVariable((CHAR16 *)PLATFORM_SETUP_VARIABLE_NAME, &gPlatformSetupVariableGuid, &Read, &Size, &Scratch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Size != sizeof(Scratch)) {
    DEBUG((DEBUG_WARN, "TavekSetup: stored size %u is not the record's, taken as absent\n", (UINT32)Size));
    return EFI_NOT_FOUND;
  }
  CopyMem(Record, &Scratch, sizeof(Scratch));
  if (Attributes != nullptr) {
    *Attributes = Read;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SaveSetupRecord(const PlatformSetupData *Record, UINT32 Attributes)
{
  // Attributes 0 would delete the record instead of writing it.
  if (Attributes == 0) {
    Attributes = mSetupAttributes != 0 ? mSetupAttributes : SETUP_VARIABLE_ATTRIBUTES;
  }
  return gRT->SetVariable((CHAR16 *)PLATFORM_SETUP_VARIABLE_NAME, &gPlatformSetupVariableGuid, Attributes,
                          sizeof(*Record), (VOID *)Record);
}

namespace {

const SETUP_FIELD_CHECK *FieldAt(UINT32 Offset)
{
  for (UINTN Index = 0; Index < gSetupFieldCheckCount; Index++) {
    const SETUP_FIELD_CHECK &Field = gSetupFieldChecks[Index];
    UINT32 End = (UINT32)Field.Offset + (UINT32)Field.Count * Field.Width;
    if (Offset >= Field.Offset && Offset < End) {
      return &Field;
    }
  }
  return nullptr;
}

}  // namespace

UINTN RepairSetupRecord(PlatformSetupData *Record)
{
  UINT8 *Bytes = (UINT8 *)Record;
  UINTN Repaired = 0;
  UINT32 BadOffset = 0;
  // Each pass repairs the lowest bad element with its default, which the
  // validator accepts, so every pass moves past one more element.
  while (!SetupRecordValidate(Record, &BadOffset)) {
    const SETUP_FIELD_CHECK *Field = FieldAt(BadOffset);
    if (Field == nullptr) {
      break;
    }
    UINT32 Element = BadOffset - ((BadOffset - Field->Offset) % Field->Width);
    if (CompareMem(Bytes + Element, &gSetupStandardDefaults[Element], Field->Width) == 0) {
      break;  // the default itself is refused: nothing left to repair with
    }
    DEBUG((DEBUG_WARN, "TavekSetup: value at 0x%x outside its options, set to its default\n", Element));
    CopyMem(Bytes + Element, &gSetupStandardDefaults[Element], Field->Width);
    Repaired++;
  }
  return Repaired;
}
