// Range and option checks of the platform setup record.
#include <SetupRecordImages.h>

namespace {

UINT64 ReadElement(const UINT8 *Bytes, UINT32 Offset, UINT8 Width)
{
  // Fields sit at odd offsets: assemble the little-endian value bytewise.
  UINT64 Value = 0;
  for (UINT8 I = 0; I < Width; ++I) {
    Value |= (UINT64)Bytes[Offset + I] << (8 * I);
  }
  return Value;
}

BOOLEAN ElementAllowed(const SETUP_FIELD_CHECK &Check, UINT64 Value)
{
  if (Check.Kind == SetupFieldNumeric) {
    return Value >= Check.Minimum && Value <= Check.Maximum;
  }
  for (UINT16 I = 0; I < Check.ValueCount; ++I) {
    if (gSetupOptionValues[Check.FirstValue + I] == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

BOOLEAN SetupRecordValidate(const PlatformSetupData *Record, UINT32 *BadOffset)
{
  if (Record == NULL) {
    if (BadOffset != NULL) {
      *BadOffset = 0;
    }
    return FALSE;
  }
  const UINT8 *Bytes = (const UINT8 *)Record;
  // The table is sorted by offset, so the first failure is the lowest one.
  for (UINTN F = 0; F < gSetupFieldCheckCount; ++F) {
    const SETUP_FIELD_CHECK &Check = gSetupFieldChecks[F];
    for (UINT16 E = 0; E < Check.Count; ++E) {
      UINT32 Offset = Check.Offset + (UINT32)E * Check.Width;
      if (!ElementAllowed(Check, ReadElement(Bytes, Offset, Check.Width))) {
        if (BadOffset != NULL) {
          *BadOffset = Offset;
        }
        return FALSE;
      }
    }
  }
  return TRUE;
}
