// The chip's register-access protocol over the simulated machine's CSR
// register files: what the chip maker's reference code would install in
// the SMM (and DXE) protocol database.
//
// The protocol's slots carry no "this" pointer, so one stand-in is active
// per process at a time (the one constructed last).  The slots may be
// called from several processors at once: every access is one call into
// the register file, which serialises them.
#pragma once

#include <Pi/PiSmmCis.h>
#include <Uefi/UefiSpec.h>
#include <Protocol/CsrAccess.h>

#include "Csr/CsrSpace.h"

#include <atomic>
#include <cstdint>

namespace Board {

class CsrAccessStandIn {
 public:
  explicit CsrAccessStandIn(Machine::CsrSpace &Space);
  ~CsrAccessStandIn();
  CsrAccessStandIn(const CsrAccessStandIn &) = delete;
  CsrAccessStandIn &operator=(const CsrAccessStandIn &) = delete;

  CsrAccessProtocol *Protocol() { return &Protocol_; }
  Machine::CsrSpace &Space() { return Space_; }

  // Installs the protocol on a new handle of the SMM protocol database, or
  // of the DXE one (where the ACPI platform driver looks it up).
  EFI_STATUS InstallSmm(EFI_SMM_SYSTEM_TABLE2 *Smst, EFI_HANDLE *Handle = nullptr);
  EFI_STATUS InstallDxe(EFI_BOOT_SERVICES *Bs, EFI_HANDLE *Handle = nullptr);

  // The address GetSocketCsrAddress reports: the socket in bits 47:40, the
  // box instance in 39:32 and the identifier without its width field below.
  static uint64_t CsrAddress(uint8_t Socket, uint8_t BoxInstance, uint32_t CsrId);

 private:
  static CsrAccessStandIn *Active();
  static UINT64 EFIAPI GetSocketCsrAddress(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId, UINT8 *Width);
  static UINT32 EFIAPI ReadSocketCsr(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId);
  static VOID EFIAPI WriteSocketCsr(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value);
  static UINT32 EFIAPI ReadNodeCsr(UINT8 Node, UINT8 BoxInstance, UINT32 CsrId);
  static VOID EFIAPI WriteNodeCsr(UINT8 Node, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value);

  static std::atomic<CsrAccessStandIn *> Active_;
  Machine::CsrSpace &Space_;
  CsrAccessStandIn *Previous_;
  CsrAccessProtocol Protocol_{};
};

}  // namespace Board
