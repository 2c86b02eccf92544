// Decoding attributes of a function: the command-register bits behind the
// I/O, memory and bus-master attributes.
#include "PciBus.h"
#include "PciConfigRegisters.h"

EFI_STATUS SetDeviceAttributes(PciDeviceRecord *Record, UINT64 Attributes, BOOLEAN Enable)
{
  // A root bridge and a host function have no command register of their own.
  if (Record->Kind == PCI_KIND_ROOT_BRIDGE || Record->Kind == PCI_KIND_HOST_FUNCTION) {
    return EFI_UNSUPPORTED;
  }
  UINT64 Decode = Attributes & Record->SupportedAttributes &
                  (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
  UINT16 Bits = 0;
  if ((Decode & EFI_PCI_IO_ATTRIBUTE_IO) != 0) {
    Bits |= PciReg::COMMAND_IO;
  }
  if ((Decode & EFI_PCI_IO_ATTRIBUTE_MEMORY) != 0) {
    Bits |= PciReg::COMMAND_MEMORY;
  }
  if ((Decode & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) != 0) {
    Bits |= PciReg::COMMAND_BUS_MASTER;
  }
  if (Bits == 0) {
    return EFI_SUCCESS;
  }
  UINT16 Command = 0;
  EFI_STATUS Status = RecordConfig16(Record, PciReg::COMMAND, FALSE, &Command);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Command = Enable ? static_cast<UINT16>(Command | Bits) : static_cast<UINT16>(Command & ~Bits);
  Status = RecordConfig16(Record, PciReg::COMMAND, TRUE, &Command);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Enable) {
    Record->Attributes |= Decode;
  } else {
    Record->Attributes &= ~Decode;
  }
  return EFI_SUCCESS;
}
