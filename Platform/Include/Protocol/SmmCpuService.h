// SMM CPU service: processor information inside SMM and the registration of
// exception handlers that run on the processor taking the exception (the
// machine-check handler runs on every processor at once).
#pragma once
#include <Pi/PiSmmCis.h>
#include <Protocol/DebugSupport.h>
#include <Protocol/MpService.h>

// Lays out the SMM function table for looking up, adding and removing processors, choosing the BSP
// and hooking exceptions. Processor numbers tie the calls together: WhoAmI and AddProcessor hand
// one back, and the info, switch and remove calls take one.
#define EFI_SMM_CPU_SERVICE_PROTOCOL_GUID \
  { 0x1D202CAB, 0xC8AB, 0x4D5C, { 0x94, 0xF7, 0x3C, 0xFC, 0xC0, 0xD3, 0xD3, 0x35 } }
inline EFI_GUID gEfiSmmCpuServiceProtocolGuid = EFI_SMM_CPU_SERVICE_PROTOCOL_GUID;

typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);

struct EFI_SMM_CPU_SERVICE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_PROCESSOR_INFO)(const EFI_SMM_CPU_SERVICE_PROTOCOL *This,
                                                      UINTN ProcessorNumber,
                                                      EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SWITCH_BSP)(const EFI_SMM_CPU_SERVICE_PROTOCOL *This, UINTN ProcessorNumber);
// This call alone is keyed by the 64-bit ProcessorId; the number it returns is the one to keep for
// later calls.
typedef EFI_STATUS(EFIAPI *EFI_SMM_ADD_PROCESSOR)(const EFI_SMM_CPU_SERVICE_PROTOCOL *This, UINT64 ProcessorId,
                                                 UINTN *ProcessorNumber);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REMOVE_PROCESSOR)(const EFI_SMM_CPU_SERVICE_PROTOCOL *This,
                                                    UINTN ProcessorNumber);
typedef EFI_STATUS(EFIAPI *EFI_SMM_WHOAMI)(const EFI_SMM_CPU_SERVICE_PROTOCOL *This, UINTN *ProcessorNumber);
// One registration covers one ExceptionType, so a handler wanted for two exceptions needs two
// calls.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_EXCEPTION_HANDLER)(const EFI_SMM_CPU_SERVICE_PROTOCOL *This,
                                                              EFI_EXCEPTION_TYPE ExceptionType,
                                                              EFI_CPU_INTERRUPT_HANDLER InterruptHandler);

// Separately built callers reach each function by its offset, RegisterExceptionHandler at byte 40
// for example, so the member order must not change.
struct EFI_SMM_CPU_SERVICE_PROTOCOL {
  EFI_SMM_GET_PROCESSOR_INFO GetProcessorInfo;
  EFI_SMM_SWITCH_BSP SwitchBsp;
  EFI_SMM_ADD_PROCESSOR AddProcessor;
  EFI_SMM_REMOVE_PROCESSOR RemoveProcessor;
  EFI_SMM_WHOAMI WhoAmI;
  EFI_SMM_REGISTER_EXCEPTION_HANDLER RegisterExceptionHandler;
};
