// Sleep-state dispatch: handlers for entry into S0..S5.
#pragma once
#include <Pi/PiSmmCis.h>

#define EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID \
  { 0x456D2859, 0xA84B, 0x4E47, { 0xA2, 0xEE, 0x32, 0x76, 0xD8, 0x86, 0x99, 0x7D } }
inline EFI_GUID gEfiSmmSxDispatch2ProtocolGuid = EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID;

typedef enum { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType } EFI_SLEEP_TYPE;
typedef enum { SxEntry, SxExit, EfiMaximumPhase } EFI_SLEEP_PHASE;

typedef struct {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
} EFI_SMM_SX_REGISTER_CONTEXT;

struct EFI_SMM_SX_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_REGISTER2)(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 const EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext,
                                                 EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_UNREGISTER2)(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                   EFI_HANDLE DispatchHandle);

struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_SMM_SX_REGISTER2 Register;
  EFI_SMM_SX_UNREGISTER2 UnRegister;
};
