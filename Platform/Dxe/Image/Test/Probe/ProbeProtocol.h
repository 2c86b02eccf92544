// A protocol the probe images install so that a test can look into each
// image's own library globals.
#pragma once
#include <Uefi/Uefi.h>

#define PROBE_PROTOCOL_GUID \
  { 0x3B0E9C61, 0x52D4, 0x4F0A, { 0x8C, 0x1E, 0x7A, 0x22, 0x90, 0x5D, 0x41, 0xC3 } }
inline EFI_GUID gProbeProtocolGuid = PROBE_PROTOCOL_GUID;

typedef struct {
  UINT32 Tag;
  EFI_HANDLE(EFIAPI *RecordedImageHandle)(VOID);
  UINTN(EFIAPI *EntryCount)(VOID);
} PROBE_PROTOCOL;
