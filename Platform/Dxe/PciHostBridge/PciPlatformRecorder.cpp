// The recording PCI platform protocol (see PciPlatformRecorder.h).
#include "PciPlatformRecorder.h"

#include <cstdio>

namespace Dxe {

// Turns a table of C function pointers into a log of what the caller did. The constructor stores
// this beside the protocol table, and the two notification callbacks cast the protocol pointer
// back to that pair to find the object. They append one text line per call, in order of arrival,
// while the two query callbacks use no object state. The object must stay at one address while the
// protocol is in use.
PciPlatformRecorder::PciPlatformRecorder()
    : Instance_{{PlatformNotify, PlatformPrepController, GetPlatformPolicy, GetPciRom}, this}
{
}

EFI_STATUS PciPlatformRecorder::Install(EFI_BOOT_SERVICES *Bs)
{
  // A null handle makes the boot services create a fresh one for the protocol.
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &gEfiPciPlatformProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &Instance_.Protocol);
}

EFI_STATUS EFIAPI PciPlatformRecorder::PlatformNotify(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE,
                                                      EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase,
                                                      EFI_PCI_EXECUTION_PHASE ExecPhase)
{
  // The cast works because Protocol is the first field of Instance, so both share one address.
  // Putting Owner first would break both callbacks.
  auto *Self = reinterpret_cast<Instance *>(This)->Owner;
  Self->Calls_.push_back("PlatformNotify " + std::to_string(Phase) + (ExecPhase == ChipsetEntry ? " entry" : " exit"));
  return ExecPhase == ChipsetExit ? Self->ExitStatus_ : EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciPlatformRecorder::PlatformPrepController(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE, EFI_HANDLE,
                                                              EFI_PCI_CONFIGURATION_ADDRESS PciAddress,
                                                              EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase,
                                                              EFI_PCI_EXECUTION_PHASE ExecPhase)
{
  auto *Self = reinterpret_cast<Instance *>(This)->Owner;
  char Text[80];
  std::snprintf(Text, sizeof(Text), "PlatformPrepController %02x:%02x.%x %d %s", PciAddress.Bus, PciAddress.Device,
                PciAddress.Function, static_cast<int>(Phase), ExecPhase == ChipsetEntry ? "entry" : "exit");
  Self->Calls_.push_back(Text);
  return ExecPhase == ChipsetExit ? Self->ExitStatus_ : EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciPlatformRecorder::GetPlatformPolicy(const EFI_PCI_PLATFORM_PROTOCOL *, EFI_PCI_PLATFORM_POLICY *Policy)
{
  if (Policy == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Policy = EFI_RESERVE_NONE_IO_ALIAS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciPlatformRecorder::GetPciRom(const EFI_PCI_PLATFORM_PROTOCOL *, EFI_HANDLE, VOID **, UINTN *)
{
  // The output pointers are left unwritten.
  return EFI_NOT_FOUND;
}

}  // namespace Dxe
