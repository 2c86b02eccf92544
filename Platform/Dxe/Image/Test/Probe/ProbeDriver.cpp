// A minimal driver: publishes what its copy of ProbeLib recorded.
#include "ProbeLib.h"
#include "ProbeProtocol.h"

// The build gives each copy of the image its own tag.
#ifndef PROBE_TAG
#define PROBE_TAG 0
#endif

static PROBE_PROTOCOL mProbe = {PROBE_TAG, ProbeLibImageHandle, ProbeLibEntryCount};

EFI_STATUS EFIAPI ProbeDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_HANDLE Handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &gProbeProtocolGuid, EFI_NATIVE_INTERFACE,
                                                             &mProbe);
}
