// Decoding attributes of a function: the command-register bits behind the
// I/O, memory and bus-master attributes.
#include "PciBus.h"

EFI_STATUS SetDeviceAttributes(PciDeviceRecord *Record, UINT64 Attributes, BOOLEAN Enable)
{
  (VOID)Record;
  (VOID)Attributes;
  (VOID)Enable;
  return EFI_SUCCESS;
}
