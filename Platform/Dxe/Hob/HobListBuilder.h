// Builds the HOB list the DXE phase receives from PEI, in simulated RAM.
//
// The list starts with the hand-off information table (PHIT) and always
// ends with an end-of-list HOB: each Add* writes its HOB where the end HOB
// stood and a new end HOB after it, so the list can be walked at any time.
// Every HOB length is a multiple of 8, so each HOB starts 8-byte aligned.
// The core publishes List() as the configuration table gEfiHobListGuid.
//
// Set-up errors (list full, a GUID HOB too large for the 16-bit HOB
// length) throw std::length_error: they are mistakes in the board
// description, not conditions firmware recovers from.
#pragma once

#include <Pi/PiHob.h>
#include <Uefi/Uefi.h>

#include <cstdint>

#include "MemoryServices.h"

namespace Dxe {

class HobListBuilder {
 public:
  // The largest HOB: HobLength is 16 bits and a multiple of 8.
  static constexpr uint64_t MaxHobLength = 0xFFF8;
  static constexpr uint64_t DefaultListSize = 0x10000;

  // Builds in [Buffer, Buffer + Size), memory the caller owns (page-aligned
  // RAM in the simulated machine, or any 8-byte aligned buffer in tests).
  HobListBuilder(void *Buffer, uint64_t Size, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION);
  // Builds in pages of boot-services data taken from Memory; they stay
  // allocated for the rest of the boot, as the HOB list does in firmware.
  explicit HobListBuilder(MemoryServices &Memory, uint64_t Size = DefaultListSize,
                          EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION);

  void SetBootMode(EFI_BOOT_MODE BootMode);
  // The PHIT's view of the memory PEI used and left free.
  void SetPhitMemory(EFI_PHYSICAL_ADDRESS MemoryBottom, EFI_PHYSICAL_ADDRESS MemoryTop,
                     EFI_PHYSICAL_ADDRESS FreeMemoryBottom, EFI_PHYSICAL_ADDRESS FreeMemoryTop);

  EFI_HOB_RESOURCE_DESCRIPTOR *AddResourceDescriptor(EFI_RESOURCE_TYPE Type, EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                                                     EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                                     const EFI_GUID *Owner = nullptr);
  EFI_HOB_MEMORY_ALLOCATION *AddMemoryAllocation(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, EFI_MEMORY_TYPE Type,
                                                 const EFI_GUID *Name = nullptr);
  // A GUID extension HOB with Size bytes of data copied from Data (zeroes
  // when Data is null).  Returns the HOB's data, for the caller to fill.
  void *AddGuidHob(const EFI_GUID &Guid, const void *Data, uint64_t Size);
  EFI_HOB_FIRMWARE_VOLUME *AddFirmwareVolume(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
  EFI_HOB_CPU *AddCpu(UINT8 SizeOfMemorySpace, UINT8 SizeOfIoSpace);

  // The first HOB (the PHIT).
  void *List() const { return Start_; }
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Start_); }
  // Bytes in use, end HOB included.
  uint64_t Used() const { return static_cast<uint64_t>(End_ - Start_) + sizeof(EFI_HOB_GENERIC_HEADER); }

 private:
  void Begin(EFI_BOOT_MODE BootMode);
  // Turns the end HOB into a HOB of Type and Length (zeroed, header set) and
  // writes a new end HOB after it.
  void *Append(UINT16 Type, uint64_t Length);
  void WriteEnd();

  uint8_t *Start_;
  uint8_t *Limit_;
  uint8_t *End_ = nullptr;  // the end-of-list HOB
};

}  // namespace Dxe
