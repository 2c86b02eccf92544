// PciBusDxe's entry point: the platform cache line from its GUID HOB, then
// the driver binding on a handle of its own.  Everything else happens in the
// binding's Start.
#include "PciBus.h"

#include <Guid/HobList.h>
#include <Pi/PiHob.h>

PciBusModule gPciBus;

namespace {

EFI_GUID gCacheLineHobGuid = PCI_CACHE_LINE_HOB_GUID;

// The HOB list is platform data, and a HOB list is not self-delimiting but
// for its end HOB.  No walk bound exists in the format, so the walk stops
// at a HOB whose length could not even hold its header (the next header
// would be read from the same place again), and a cache-line HOB too short
// for its data byte is passed over instead of being read past its end.
constexpr UINTN MAX_HOB_WALK = 0x10000;

}  // namespace

UINT8 FindCacheLineDwords(const VOID *HobList)
{
  if (HobList == nullptr) {
    return 0;
  }
  const UINT8 *Hob = static_cast<const UINT8 *>(HobList);
  // The walk starts after the first HOB (the hand-off information table).
  for (UINTN Walked = 0; Walked < MAX_HOB_WALK; Walked++) {
    EFI_HOB_GENERIC_HEADER Header;
    PciCopy(&Header, Hob, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return 0;
    }
    Hob += Header.HobLength;
    PciCopy(&Header, Hob, sizeof(Header));
    if (Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION || Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      continue;
    }
    EFI_GUID Name;
    PciCopy(&Name, Hob + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Name));
    if (!PciSameGuid(&Name, &gCacheLineHobGuid)) {
      continue;
    }
    constexpr UINTN ByteAt = sizeof(EFI_HOB_GUID_TYPE) + PCI_CACHE_LINE_HOB_DATA_OFFSET;
    if (Header.HobLength <= ByteAt) {
      continue;
    }
    return static_cast<UINT8>(Hob[ByteAt] >> 2);
  }
  return 0;
}

EFI_STATUS EFIAPI PciBusEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  InitSupportLib(ImageHandle, SystemTable);

  gPciBus.CacheLineDwords = FindCacheLineDwords(FindConfigurationTable(&gEfiHobListGuid));

  gPciBus.DriverBinding.Supported = PciBusSupported;
  gPciBus.DriverBinding.Start = PciBusStart;
  gPciBus.DriverBinding.Stop = PciBusStop;
  gPciBus.DriverBinding.Version = PCI_BUS_DRIVER_VERSION;
  gPciBus.DriverBinding.ImageHandle = ImageHandle;
  gPciBus.DriverBinding.DriverBindingHandle = nullptr;
  return LibBootServices->InstallMultipleProtocolInterfaces(&gPciBus.DriverBinding.DriverBindingHandle,
                                                            &gEfiDriverBindingProtocolGuid, &gPciBus.DriverBinding,
                                                            nullptr);
}
