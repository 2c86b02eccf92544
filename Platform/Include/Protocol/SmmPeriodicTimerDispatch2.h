// Periodic-timer SMI dispatch.  Times are in 100 ns units.
#pragma once
#include <Pi/PiSmmCis.h>

#define EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL_GUID \
  { 0x4CEC368E, 0x8E8E, 0x4D71, { 0x8B, 0xE1, 0x95, 0x8C, 0x45, 0xFC, 0x8A, 0x53 } }
inline EFI_GUID gEfiSmmPeriodicTimerDispatch2ProtocolGuid = EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL_GUID;

// Period: how often the handler wants to run; SmiTickInterval: the
// hardware tick that raises the SMI (one of GetNextShorterInterval's).
typedef struct {
  UINT64 Period;
  UINT64 SmiTickInterval;
} EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT;

// Passed as CommBuffer: time since the handler last ran.
typedef struct {
  UINT64 ElapsedTime;
} EFI_SMM_PERIODIC_TIMER_CONTEXT;

struct EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_REGISTER2)(
    const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_UNREGISTER2)(
    const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
// Walks the supported tick intervals from the longest down: pass a NULL
// pointer to get the longest; NULL comes back after the shortest.
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_INTERVAL2)(
    const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, UINT64 **SmiTickInterval);

struct EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL {
  EFI_SMM_PERIODIC_TIMER_REGISTER2 Register;
  EFI_SMM_PERIODIC_TIMER_UNREGISTER2 UnRegister;
  EFI_SMM_PERIODIC_TIMER_INTERVAL2 GetNextShorterInterval;
};
