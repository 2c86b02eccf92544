/*
 * Fills a protocol table with static functions that pass register reads and writes on to a
 * simulated CSR space. Each access first loads Active_, which the constructor points at the new
 * object and the destructor sets back; the address query is pure arithmetic and needs no object.
 * Installing publishes a pointer to the table inside the object, so the object has to outlive
 * every user of the protocol.
 */
#include "CsrAccessStandIn.h"

namespace Board {

std::atomic<CsrAccessStandIn *> CsrAccessStandIn::Active_{nullptr};

// Space_ is declared before Previous_ and so is bound before the exchange publishes this object. A
// slot call arriving at that moment already finds a usable register space.
CsrAccessStandIn::CsrAccessStandIn(Machine::CsrSpace &Space) : Space_(Space), Previous_(Active_.exchange(this))
{
  Protocol_.GetSocketCsrAddress = GetSocketCsrAddress;
  Protocol_.ReadSocketCsr = ReadSocketCsr;
  Protocol_.WriteSocketCsr = WriteSocketCsr;
  Protocol_.ReadNodeCsr = ReadNodeCsr;
  Protocol_.WriteNodeCsr = WriteNodeCsr;
}

CsrAccessStandIn::~CsrAccessStandIn()
{
  // The exchange restores Previous_ only if this object is still the active one. A local copy is
  // needed because a failed compare overwrites it.
  CsrAccessStandIn *Self = this;
  Active_.compare_exchange_strong(Self, Previous_);
}

EFI_STATUS CsrAccessStandIn::InstallSmm(EFI_SMM_SYSTEM_TABLE2 *Smst, EFI_HANDLE *Handle)
{
  if (Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null handle asks the database to create a new one, which the caller does not get to see.
  EFI_HANDLE Local = nullptr;
  EFI_HANDLE *Where = Handle != nullptr ? Handle : &Local;
  return Smst->SmmInstallProtocolInterface(Where, &gCsrAccessProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

EFI_STATUS CsrAccessStandIn::InstallDxe(EFI_BOOT_SERVICES *Bs, EFI_HANDLE *Handle)
{
  if (Bs == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Local = nullptr;
  EFI_HANDLE *Where = Handle != nullptr ? Handle : &Local;
  return Bs->InstallProtocolInterface(Where, &gCsrAccessProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

uint64_t CsrAccessStandIn::CsrAddress(uint8_t Socket, uint8_t BoxInstance, uint32_t CsrId)
{
  // Widening before the shift matters, since a shift by 40 does not fit in an int. Socket 1 and
  // box 2 give 0x10200000000 plus the masked identifier.
  return (uint64_t{Socket} << 40) | (uint64_t{BoxInstance} << 32) | (CsrId & ~uint32_t{CSR_ID_WIDTH_MASK});
}

CsrAccessStandIn *CsrAccessStandIn::Active()
{
  return Active_.load(std::memory_order_acquire);
}

UINT64 EFIAPI CsrAccessStandIn::GetSocketCsrAddress(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId, UINT8 *Width)
{
  if (Width != nullptr) {
    *Width = Machine::CsrWidth(CsrId);
  }
  return CsrAddress(Socket, BoxInstance, CsrId);
}

// With no stand-in active the registers read as absent hardware does.
UINT32 EFIAPI CsrAccessStandIn::ReadSocketCsr(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId)
{
  CsrAccessStandIn *Self = Active();
  return Self == nullptr ? 0xFFFFFFFFu : Self->Space_.ReadSocketCsr(Socket, BoxInstance, CsrId);
}

VOID EFIAPI CsrAccessStandIn::WriteSocketCsr(UINT8 Socket, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value)
{
  if (CsrAccessStandIn *Self = Active()) {
    Self->Space_.WriteSocketCsr(Socket, BoxInstance, CsrId, Value);
  }
}

UINT32 EFIAPI CsrAccessStandIn::ReadNodeCsr(UINT8 Node, UINT8 BoxInstance, UINT32 CsrId)
{
  CsrAccessStandIn *Self = Active();
  return Self == nullptr ? 0xFFFFFFFFu : Self->Space_.ReadNodeCsr(Node, BoxInstance, CsrId);
}

VOID EFIAPI CsrAccessStandIn::WriteNodeCsr(UINT8 Node, UINT8 BoxInstance, UINT32 CsrId, UINT32 Value)
{
  if (CsrAccessStandIn *Self = Active()) {
    Self->Space_.WriteNodeCsr(Node, BoxInstance, CsrId, Value);
  }
}

}  // namespace Board
