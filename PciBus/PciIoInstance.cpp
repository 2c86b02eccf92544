// The PCI I/O protocol template that every device record carries, and the
// extended-information interface.  The I/O, attribute and ROM services of
// the instance come with the PCI I/O implementation; until then every
// service answers EFI_UNSUPPORTED, except GetLocation, which the record
// answers by itself.
#include "PciBus.h"

#include <Protocol/PciBusExtInfo.h>

EFI_STATUS ReadOptionRom(PciDeviceRecord *Record);
EFI_STATUS StartRomDrivers(PciDeviceRecord *Record);

namespace {

PciDeviceRecord *RecordOf(EFI_PCI_IO_PROTOCOL *This) { return reinterpret_cast<PciDeviceRecord *>(This); }

EFI_STATUS EFIAPI PollIoMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                            UINT64 *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IoMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Config(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                         VOID *Buffer)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CopyMemory(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *,
                      VOID **)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **, UINT64)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function)
{
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PciDeviceRecord *Record = RecordOf(This);
  *Segment = Record->RootBridgeIo != nullptr ? Record->RootBridgeIo->SegmentNumber : 0;
  *Bus = static_cast<UINT8>(Record->Address >> 24);
  *Device = RecordDevice(Record);
  *Function = RecordFunction(Record);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64 *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ExtGet(PciBusExtInfoProtocol *, EFI_HANDLE, VOID *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ExtIsPlain(PciBusExtInfoProtocol *, EFI_HANDLE, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ExtClass(PciBusExtInfoProtocol *, EFI_HANDLE, VOID *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ExtRouting(PciBusExtInfoProtocol *, EFI_HANDLE, VOID *, VOID **, VOID **, UINTN *)
{
  return EFI_UNSUPPORTED;
}

}  // namespace

const EFI_PCI_IO_PROTOCOL gPciIoTemplate = {
    PollIoMem, PollIoMem,   {IoMem, IoMem}, {IoMem, IoMem},   {Config, Config},
    CopyMemory, Map,        Unmap,          AllocateBuffer,   FreeBuffer,
    Flush,      GetLocation, Attributes,    GetBarAttributes, SetBarAttributes,
    0,          nullptr,
};

PciBusExtInfoProtocol gPciBusExtInfo = {ExtGet, ExtGet, ExtGet, ExtGet, ExtIsPlain, ExtClass, ExtRouting, ExtRouting};

// Option ROMs: no ROM is read yet, so every device counts as having none.
EFI_STATUS ReadOptionRom(PciDeviceRecord *Record) { return EFI_NOT_FOUND; }
EFI_STATUS StartRomDrivers(PciDeviceRecord *Record) { return EFI_NOT_FOUND; }
