// The DXE services table of the host platform.  The I/O space is kept as a
// map of contiguous ranges (non-existent, reserved or I/O; free or owned by
// an image and a device) covering the processor's 64 KiB of port space, so
// a claim of a range that someone else holds fails as it does on hardware
// firmware.  Memory-space and dispatcher services are the DXE core's and
// return EFI_UNSUPPORTED here.  GCD calls have no This pointer: the newest
// table alive serves them.
#pragma once
#include <Pi/PiDxeCis.h>

#include <cstdint>
#include <map>
#include <vector>

namespace Dxe {

class DxeServicesTable {
public:
  static constexpr UINT64 IO_SPACE_LIMIT = 0x10000;

  struct IoRange {
    UINT64 Base;
    UINT64 Length;
    EFI_GCD_IO_TYPE Type;
    EFI_HANDLE ImageHandle;   // NULL while free
    EFI_HANDLE DeviceHandle;
  };

  // BootServices allocates the map GetIoSpaceMap returns; with AddAllIo the
  // whole port space starts as free I/O.
  explicit DxeServicesTable(EFI_BOOT_SERVICES *BootServices, bool AddAllIo = true);
  ~DxeServicesTable();
  DxeServicesTable(const DxeServicesTable &) = delete;
  DxeServicesTable &operator=(const DxeServicesTable &) = delete;

  DXE_SERVICES *Table() { return &Services; }
  std::vector<IoRange> IoMap() const;

private:
  struct Segment {
    UINT64 End;  // exclusive
    EFI_GCD_IO_TYPE Type;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
  };
  using SegmentMap = std::map<UINT64, Segment>;

  static DxeServicesTable *Active();
  void SplitAt(UINT64 Address);
  void Merge();
  bool RangeIs(UINT64 Base, UINT64 Length, bool (*Test)(const Segment &)) const;
  void SetRange(UINT64 Base, UINT64 Length, EFI_GCD_IO_TYPE Type, EFI_HANDLE Image, EFI_HANDLE Device);
  bool FindFree(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_IO_TYPE IoType, UINTN Alignment, UINT64 Length,
                UINT64 Limit, UINT64 *Base) const;

  static EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  static EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                           UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                           EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
  static EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  static EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  static EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
  static EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);

  DXE_SERVICES Services;
  EFI_BOOT_SERVICES *BootServices;
  SegmentMap Segments;
};

}  // namespace Dxe
