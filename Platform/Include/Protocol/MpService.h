// DXE multiprocessor services: how many processors there are, where each
// sits (package, core, thread) and running a procedure on the others.
#pragma once
#include <Uefi/UefiSpec.h>

#define EFI_MP_SERVICES_PROTOCOL_GUID \
  { 0x3FDDA605, 0xA76E, 0x4F46, { 0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08 } }
inline EFI_GUID gEfiMpServiceProtocolGuid = EFI_MP_SERVICES_PROTOCOL_GUID;

// Bits of StatusFlag. A value of 0x6 is an enabled, healthy application processor; 0x7 is the same
// for the bootstrap processor.
#define PROCESSOR_AS_BSP_BIT 0x00000001
#define PROCESSOR_ENABLED_BIT 0x00000002
#define PROCESSOR_HEALTH_STATUS_BIT 0x00000004

// Or-ed into ProcessorNumber of GetProcessorInfo to have the extended
// location filled in as well.
#define CPU_V2_EXTENDED_TOPOLOGY BIT24

// Ends the list that StartupAllAPs returns in FailedCpuList. The entries are UINTN, so with 64-bit
// entries the end mark is 0x00000000FFFFFFFF and not all ones.
#define END_OF_CPU_LIST 0xFFFFFFFF

typedef struct {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
} EFI_CPU_PHYSICAL_LOCATION;

// The finer location, with die, tile and module between package and core. GetProcessorInfo fills
// it when CPU_V2_EXTENDED_TOPOLOGY is set in the processor number.
typedef struct {
  UINT32 Package;
  UINT32 Die;
  UINT32 Tile;
  UINT32 Module;
  UINT32 Core;
  UINT32 Thread;
} EFI_CPU_PHYSICAL_LOCATION2;

typedef union {
  EFI_CPU_PHYSICAL_LOCATION2 Location2;
} EXTENDED_PROCESSOR_INFORMATION;

// The caller provides the whole 48 bytes: 8 + 4 put Location at 12, its three UINT32 end at 24,
// and the six of the extended location end at 48.
typedef struct {
  UINT64 ProcessorId;  // the APIC id
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  EXTENDED_PROCESSOR_INFORMATION ExtendedInformation;
} EFI_PROCESSOR_INFORMATION;
static_assert(OFFSET_OF(EFI_PROCESSOR_INFORMATION, Location) == 12);
static_assert(OFFSET_OF(EFI_PROCESSOR_INFORMATION, ExtendedInformation) == 24);
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);

// Runs on an application processor. UEFI boot services are not multiprocessor-safe, so a procedure
// should keep to its argument and to memory prepared for it.
typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL;
// The total includes the bootstrap processor and disabled processors. Processor numbers run from 0
// to the total minus 1, so loop over the total, not the enabled count.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS)(EFI_MP_SERVICES_PROTOCOL *This,
                                                                    UINTN *NumberOfProcessors,
                                                                    UINTN *NumberOfEnabledProcessors);
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_GET_PROCESSOR_INFO)(EFI_MP_SERVICES_PROTOCOL *This,
                                                              UINTN ProcessorNumber,
                                                              EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
// With a NULL WaitEvent the call blocks until the processors finish or time out; otherwise it
// returns at once and the event is signalled later. A timeout of 0 means no limit. SingleThread
// TRUE runs the processors one after another. The service allocates *FailedCpuList, and the caller
// frees it.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_STARTUP_ALL_APS)(EFI_MP_SERVICES_PROTOCOL *This,
                                                           EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                                           EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                                           VOID *ProcedureArgument, UINTN **FailedCpuList);
// Finished matters for blocking calls, where it tells completion from a timeout.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_STARTUP_THIS_AP)(EFI_MP_SERVICES_PROTOCOL *This,
                                                           EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
                                                           EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                                           VOID *ProcedureArgument, BOOLEAN *Finished);
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_SWITCH_BSP)(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                                      BOOLEAN EnableOldBSP);
// HealthFlag may be NULL, which leaves the health state as it is. Otherwise its
// PROCESSOR_HEALTH_STATUS_BIT gives the new state.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_ENABLEDISABLEAP)(EFI_MP_SERVICES_PROTOCOL *This,
                                                           UINTN ProcessorNumber, BOOLEAN EnableAP,
                                                           UINT32 *HealthFlag);
// May be called from an application processor too, so a procedure can find its own number.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_WHOAMI)(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS GetNumberOfProcessors;
  EFI_MP_SERVICES_GET_PROCESSOR_INFO GetProcessorInfo;
  EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  EFI_MP_SERVICES_WHOAMI WhoAmI;
};
