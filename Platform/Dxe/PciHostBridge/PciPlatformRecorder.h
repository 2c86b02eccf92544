// The optional PCI platform protocol on the host: records every phase
// notification and controller preparation with its execution phase, and
// answers each with a status the test may choose.
#pragma once
#include <Protocol/PciPlatform.h>
#include <Uefi/UefiSpec.h>

#include <string>
#include <vector>

namespace Dxe {

class PciPlatformRecorder {
 public:
  PciPlatformRecorder();
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_PCI_PLATFORM_PROTOCOL *Protocol() { return &Instance_.Protocol; }
  // "PlatformNotify 3 entry", "PlatformPrepController 00:02.0 1 exit", ...
  const std::vector<std::string> &Calls() const { return Calls_; }
  void ClearCalls() { Calls_.clear(); }
  // What the ChipsetExit calls answer (the entry calls always succeed).
  void SetExitStatus(EFI_STATUS Status) { ExitStatus_ = Status; }

 private:
  struct Instance {
    EFI_PCI_PLATFORM_PROTOCOL Protocol;
    PciPlatformRecorder *Owner;
  };
  static EFI_STATUS EFIAPI PlatformNotify(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                          EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase,
                                          EFI_PCI_EXECUTION_PHASE ExecPhase);
  static EFI_STATUS EFIAPI PlatformPrepController(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                                  EFI_HANDLE RootBridge, EFI_PCI_CONFIGURATION_ADDRESS PciAddress,
                                                  EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase,
                                                  EFI_PCI_EXECUTION_PHASE ExecPhase);
  static EFI_STATUS EFIAPI GetPlatformPolicy(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_PCI_PLATFORM_POLICY *Policy);
  static EFI_STATUS EFIAPI GetPciRom(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                     UINTN *RomSize);

  Instance Instance_;
  std::vector<std::string> Calls_;
  EFI_STATUS ExitStatus_ = EFI_SUCCESS;
};

}  // namespace Dxe
