// A firmware volume for the host platform: files by name, each a list of
// sections of a type and their bytes, served through the firmware-volume
// protocol.  Buffers the volume allocates for a caller come from the boot
// services' pool, as drivers free them with FreePool.
#pragma once
#include <Protocol/FirmwareVolume2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace Dxe {

class FirmwareVolume {
public:
  struct Section {
    EFI_SECTION_TYPE Type;
    std::vector<uint8_t> Data;
  };

  explicit FirmwareVolume(EFI_BOOT_SERVICES *BootServices);
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  // Appends a section to the file (the file is created on first use).
  void AddSection(const EFI_GUID &File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Data);
  // A free-form section whose data is the GUID followed by Data.
  void AddFreeformSection(const EFI_GUID &File, const EFI_GUID &SubType, const std::vector<uint8_t> &Data);

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() { return &Instance.Protocol; }
  // How many ReadSection calls were made, for tests of the callers' walks.
  size_t ReadSectionCalls() const { return SectionReads; }

private:
  struct GuidLess {
    bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
  };
  // The protocol first, so This leads back to the volume.
  struct ProtocolInstance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolume *Owner;
  };

  static FirmwareVolume *From(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This);
  EFI_STATUS ReturnBytes(const std::vector<uint8_t> &Bytes, VOID **Buffer, UINTN *BufferSize);
  std::vector<uint8_t> FileImage(const std::vector<Section> &Sections) const;

  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *Attributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *Attributes);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                    VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                     EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                       EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                       EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN BufferSize, const VOID *Buffer);

  ProtocolInstance Instance;
  EFI_BOOT_SERVICES *BootServices;
  std::map<EFI_GUID, std::vector<Section>, GuidLess> Files;
  size_t SectionReads = 0;
};

}  // namespace Dxe
