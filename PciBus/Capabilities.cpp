// The capability lists of a function: the power-management, PCI Express
// and PCI-X capabilities the driver keeps, and the look-up of extended
// capabilities.  Both walks follow pointers a device supplies, so both are
// bounded and reject pointers outside the area a list may occupy.
#include "PcieCap.h"
#include "PciConfigRegisters.h"

namespace {

EFI_STATUS ReadCapHeader(const PciDeviceRecord *Record, UINT8 Pointer, UINT16 *Header)
{
  return PciConfig16(Record->RootBridgeIo, Record->Address | Pointer, FALSE, Header);
}

EFI_STATUS KeepPcieCap(PciDeviceRecord *Record, UINT8 Pointer)
{
  // A second PCI Express capability is ignored: the first one describes
  // the function, and replacing it would lose the record already made.
  if (Record->PcieCap != nullptr) {
    return EFI_SUCCESS;
  }
  auto *Cap = static_cast<PcieCapRecord *>(AllocateZeroBsPool(sizeof(PcieCapRecord)));
  if (Cap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Cap->CapOffset = Pointer;
  Cap->Owner = Record;
  if (!Record->Settings.PcieSkipped && gPciBus.Settings != nullptr) {
    const UINT8 *Settings = reinterpret_cast<const UINT8 *>(gPciBus.Settings);
    PciCopy(Cap->Settings, Settings + 9, sizeof(Cap->Settings));
    PciCopy(Cap->LinkSettings, Settings + 17, sizeof(Cap->LinkSettings));
  }
  Record->PcieCap = Cap;
  return EFI_SUCCESS;
}

EFI_STATUS KeepPcixCap(PciDeviceRecord *Record, UINT8 Pointer)
{
  if (Record->PcixCap != nullptr) {
    return EFI_SUCCESS;
  }
  auto *Cap = static_cast<PcixCapRecord *>(AllocateZeroBsPool(sizeof(PcixCapRecord)));
  if (Cap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 PcixStatus = 0;
  UINT16 PcixCommand = 0;
  EFI_STATUS Status = PciConfig32(Record->RootBridgeIo, Record->Address | (Pointer + 4), FALSE, &PcixStatus);
  if (!EFI_ERROR(Status)) {
    Status = PciConfig16(Record->RootBridgeIo, Record->Address | (Pointer + 2), FALSE, &PcixCommand);
  }
  if (EFI_ERROR(Status)) {
    LibBootServices->FreePool(Cap);
    return Status;
  }
  Cap->PcixStatus = PcixStatus;
  Cap->PcixCommand = PcixCommand;
  Cap->CommandOffset = static_cast<UINT16>(Pointer + 2);
  Cap->Owner = Record;
  Record->PcixCap = Cap;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WalkCapabilities(PciDeviceRecord *Record)
{
  UINT16 DeviceStatus = 0;
  EFI_STATUS Status = PciConfig16(Record->RootBridgeIo, Record->Address | PciReg::STATUS, FALSE, &DeviceStatus);
  if (EFI_ERROR(Status) || (DeviceStatus & PciReg::STATUS_CAPABILITIES) == 0) {
    return Status;
  }
  UINT8 First = Record->Kind == PCI_KIND_CARDBUS_BRIDGE ? PciReg::CARDBUS_CAP_PTR : PciReg::CAP_PTR;
  UINT8 Pointer = 0;
  Status = PciConfigAccess(Record->RootBridgeIo, EfiPciWidthUint8, Record->Address | First, FALSE, &Pointer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The list comes from the device: pointers are taken on dword boundaries
  // inside the device-specific area, and a list that loops or runs past 48
  // entries (all the area holds) is ended there.
  Pointer &= PciReg::CAP_POINTER_MASK;
  for (UINTN Hop = 0; Hop < PciReg::CAP_MAX_HOPS && Pointer >= PciReg::CAP_FIRST_VALID; Hop++) {
    UINT16 Header = 0;
    Status = ReadCapHeader(Record, Pointer, &Header);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT8 Id = static_cast<UINT8>(Header);
    if (Id == PciReg::CAP_ID_PM) {
      Record->PmCapOffset = Pointer;
    } else if (Id == PciReg::CAP_ID_PCIE) {
      Status = KeepPcieCap(Record, Pointer);
    } else if (Id == PciReg::CAP_ID_PCIX) {
      Status = KeepPcixCap(Record, Pointer);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Pointer = static_cast<UINT8>(Header >> 8) & PciReg::CAP_POINTER_MASK;
  }
  return Status;
}

EFI_STATUS FindExtendedCapability(PciDeviceRecord *Record, UINT16 Id, UINT16 *Offset)
{
  *Offset = 0;
  UINT16 Pointer = PciReg::EXT_CAP_FIRST;
  // Extended capabilities live from 100h on; a pointer below that, or a
  // list longer than the space holds, ends the walk.
  for (UINTN Hop = 0; Hop < PciReg::EXT_CAP_MAX_HOPS && Pointer >= PciReg::EXT_CAP_FIRST; Hop++) {
    UINT32 Header = 0;
    UINT64 Address = (Record->Address & 0xFFFFFF00ULL) | (static_cast<UINT64>(Pointer) << 32);
    EFI_STATUS Status = PciConfig32(Record->RootBridgeIo, Address, FALSE, &Header);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Header == 0 || Header == 0xFFFFFFFF) {
      return EFI_SUCCESS;
    }
    if (static_cast<UINT16>(Header) == Id) {
      *Offset = Pointer;
      return EFI_SUCCESS;
    }
    Pointer = static_cast<UINT16>(Header >> 20) & PciReg::EXT_CAP_POINTER_MASK;
  }
  return EFI_SUCCESS;
}
