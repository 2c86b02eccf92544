// The DXE multiprocessor services (EFI_MP_SERVICES_PROTOCOL) over the
// simulated processors.  The boot runner installs Protocol() in the DXE
// protocol database.
//
// Only blocking calls are offered: a WaitEvent asks for a non-blocking run,
// which needs the DXE event services, and is answered EFI_UNSUPPORTED.
// Timeouts run on the virtual clock.  A processor that overruns its timeout
// keeps running its procedure (a host thread cannot be reset) and stays
// busy until it returns.
#pragma once

#include <Protocol/MpService.h>

#include "Processors.h"

#include <functional>
#include <vector>

namespace Machine {

class MpServices {
 public:
  // Pool for the FailedCpuList that StartupAllAPs hands back (the caller
  // frees it with the boot services' FreePool).
  using PoolAllocator = std::function<void *(size_t Size)>;

  explicit MpServices(Processors &Cpus, PoolAllocator Allocate = nullptr);
  MpServices(const MpServices &) = delete;
  MpServices &operator=(const MpServices &) = delete;

  EFI_MP_SERVICES_PROTOCOL *Protocol() { return &Instance_.Protocol; }

 private:
  struct Instance {
    EFI_MP_SERVICES_PROTOCOL Protocol;  // first: the protocol pointer is the instance
    MpServices *Self;
  };
  static MpServices &From(EFI_MP_SERVICES_PROTOCOL *This) { return *reinterpret_cast<Instance *>(This)->Self; }

  static EFI_STATUS EFIAPI GetNumberOfProcessors(EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors,
                                                 UINTN *NumberOfEnabledProcessors);
  static EFI_STATUS EFIAPI GetProcessorInfo(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                            EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
  static EFI_STATUS EFIAPI StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                         BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                         VOID *ProcedureArgument, UINTN **FailedCpuList);
  static EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                         UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                         VOID *ProcedureArgument, BOOLEAN *Finished);
  static EFI_STATUS EFIAPI SwitchBSP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  static EFI_STATUS EFIAPI EnableDisableAP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableAP,
                                           UINT32 *HealthFlag);
  static EFI_STATUS EFIAPI WhoAmI(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);

  bool CalledFromBsp() const;
  uint64_t Deadline(UINTN TimeoutInMicroseconds) const;
  // MP-services numbers count present processors only.
  bool ToIndex(UINTN Number, uint32_t *Index) const;
  UINTN ToNumber(uint32_t Index) const;

  Processors &Cpus_;
  PoolAllocator Allocate_;
  Instance Instance_;
  std::vector<uint32_t> Present_;
  std::vector<bool> Enabled_;
  std::vector<bool> Healthy_;
};

}  // namespace Machine
