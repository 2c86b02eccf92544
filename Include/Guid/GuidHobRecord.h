// The record carried by a GUID HOB, reached only when the HOB is long
// enough to hold it.  A HOB's length is its producer's word: a reader that
// takes fields from the data, or copies the record, checks the length first
// so that a short HOB is never read past its end.
#pragma once
#include <Pi/PiHob.h>

template <typename Record>
inline const Record *GuidHobRecord(const EFI_HOB_GUID_TYPE *Hob)
{
  if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(Record)) {
    return NULL;
  }
  return reinterpret_cast<const Record *>(Hob + 1);
}
