// The PCI bus driver's extended-information protocol: other drivers read
// what the bus driver learned about a device (capability records, bridge
// data, kind, class code, routing entries) by handle or by record.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PCI_BUS_EXT_INFO_PROTOCOL_GUID \
  { 0xF42A009D, 0x977F, 0x4F08, { 0x94, 0x40, 0xBC, 0xA5, 0xA3, 0xBE, 0xD9, 0xAF } }
inline EFI_GUID gPciBusExtInfoProtocolGuid = PCI_BUS_EXT_INFO_PROTOCOL_GUID;

struct PciBusExtInfoProtocol;
typedef EFI_STATUS(EFIAPI *PCI_BUS_EXT_INFO_GET)(PciBusExtInfoProtocol *This, EFI_HANDLE Handle, VOID *Record,
                                                 VOID **Out);
typedef EFI_STATUS(EFIAPI *PCI_BUS_EXT_INFO_IS_PLAIN)(PciBusExtInfoProtocol *This, EFI_HANDLE Handle, VOID *Record);
typedef EFI_STATUS(EFIAPI *PCI_BUS_EXT_INFO_CLASS)(PciBusExtInfoProtocol *This, EFI_HANDLE Handle, VOID *Record,
                                                   UINT32 *ClassCode);
typedef EFI_STATUS(EFIAPI *PCI_BUS_EXT_INFO_ROUTING)(PciBusExtInfoProtocol *This, EFI_HANDLE Handle, VOID *Record,
                                                     VOID **Entry, VOID **Path, UINTN *PathCount);

struct PciBusExtInfoProtocol {
  PCI_BUS_EXT_INFO_GET GetPcieCapRecord;
  PCI_BUS_EXT_INFO_GET GetPcixCapRecord;
  PCI_BUS_EXT_INFO_GET GetPciBridgeData;
  PCI_BUS_EXT_INFO_GET GetCardBusBridgeData;
  PCI_BUS_EXT_INFO_IS_PLAIN IsPlainDevice;
  PCI_BUS_EXT_INFO_CLASS GetClassCode;
  PCI_BUS_EXT_INFO_ROUTING GetPirqEntry;
  PCI_BUS_EXT_INFO_ROUTING GetApicEntry;
};
static_assert(sizeof(PciBusExtInfoProtocol) == 64);
