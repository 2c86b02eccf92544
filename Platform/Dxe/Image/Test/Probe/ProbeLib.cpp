/*
 * Remembers the latest handle its constructor received and counts the calls in file-local statics,
 * which the two getters read back.
 */
#include "ProbeLib.h"

static EFI_HANDLE mProbeImageHandle;
static UINTN mProbeEntryCount;

extern "C" EFI_STATUS EFIAPI ProbeLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  mProbeImageHandle = ImageHandle;
  mProbeEntryCount++;
  return EFI_SUCCESS;
}

EFI_HANDLE EFIAPI ProbeLibImageHandle(VOID) { return mProbeImageHandle; }
UINTN EFIAPI ProbeLibEntryCount(VOID) { return mProbeEntryCount; }
