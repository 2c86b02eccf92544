// The status-code protocol SMM code finds in the SMM protocol database.
#pragma once
#include <Pi/PiStatusCode.h>

// Declares the single-function table through which SMM code reports a typed status value, with its
// caller's GUID and optional data.
#define EFI_SMM_STATUS_CODE_PROTOCOL_GUID \
  { 0x6AFD2B77, 0x98C1, 0x4ACD, { 0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1 } }
inline EFI_GUID gEfiSmmStatusCodeProtocolGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;

struct EFI_SMM_STATUS_CODE_PROTOCOL;

// The leading This makes this signature differ from EFI_REPORT_STATUS_CODE, so one function cannot
// serve both protocols directly.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                      EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                      UINT32 Instance, const EFI_GUID *CallerId,
                                                      EFI_STATUS_CODE_DATA *Data);

struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};
// One 8-byte pointer is the whole table.
static_assert(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL) == 8);
