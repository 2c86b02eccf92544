// Switching an IDE controller's channels between compatibility mode (the
// legacy ports) and native mode (its BARs).
#include "PciBus.h"
#include "PciConfigRegisters.h"

EFI_STATUS SetIdeMode(PciDeviceRecord *Record, BOOLEAN Primary, BOOLEAN Legacy, const UINT8 *ProgIf)
{
  if (Record->BaseClass != 0x01 || Record->SubClass != 0x01) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Record->RootBridgeIo;
  UINT64 Address = Record->Address | PciReg::PROG_IF;
  if (ProgIf != nullptr) {
    UINT8 Value = *ProgIf;
    EFI_STATUS Status = PciConfigAccess(Io, EfiPciWidthUint8, Address, TRUE, &Value);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT8 Back = 0;
    Status = PciConfigAccess(Io, EfiPciWidthUint8, Address, FALSE, &Back);
    // A channel whose mode bit is fixed keeps its mode.
    if (Back != *ProgIf) {
      return EFI_UNSUPPORTED;
    }
    Record->ProgIf = Back;
    return Status;
  }
  UINT8 ModeBit = Primary ? 0x01 : 0x04;
  UINT8 ProgrammableBit = Primary ? 0x02 : 0x08;
  UINT8 Wanted = Legacy ? 0 : ModeBit;
  if ((Record->ProgIf & ModeBit) == Wanted) {
    return EFI_SUCCESS;
  }
  if ((Record->ProgIf & ProgrammableBit) == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Value = static_cast<UINT8>((Record->ProgIf & ~ModeBit) | Wanted);
  EFI_STATUS Status = PciConfigAccess(Io, EfiPciWidthUint8, Address, TRUE, &Value);
  if (!EFI_ERROR(Status)) {
    Record->ProgIf = Value;
  }
  return Status;
}
