#include "FirmwareVolume.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Dxe {

// The key GetNextFile walks with: the index of the next file.
static constexpr UINT32 FILE_KEY_SIZE = sizeof(UINT64);
// Sections in a file image start on 4-byte boundaries.
static constexpr size_t SECTION_ALIGNMENT = 4;
static constexpr size_t MAX_SECTION_SIZE = 0xFFFFFF;

bool FirmwareVolume::GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const
{
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

FirmwareVolume::FirmwareVolume(EFI_BOOT_SERVICES *BootServices) : BootServices(BootServices)
{
  Instance.Protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, WriteFile,
                       GetNextFile,         FILE_KEY_SIZE,       nullptr,  GetInfo,     SetInfo};
  Instance.Owner = this;
}

void FirmwareVolume::AddSection(const EFI_GUID &File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Data)
{
  Files[File].push_back({Type, std::move(Data)});
}

void FirmwareVolume::AddFreeformSection(const EFI_GUID &File, const EFI_GUID &SubType,
                                        const std::vector<uint8_t> &Data)
{
  std::vector<uint8_t> Bytes(sizeof(EFI_GUID));
  std::memcpy(Bytes.data(), &SubType, sizeof(EFI_GUID));
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  AddSection(File, EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(Bytes));
}

FirmwareVolume *FirmwareVolume::From(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This)
{
  if (This == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<const ProtocolInstance *>(This)->Owner;
}

// Returns the bytes in a new pool buffer (*Buffer NULL) or in the caller's,
// truncated with EFI_WARN_BUFFER_TOO_SMALL when it is too small.
EFI_STATUS FirmwareVolume::ReturnBytes(const std::vector<uint8_t> &Bytes, VOID **Buffer, UINTN *BufferSize)
{
  if (Buffer == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Buffer == nullptr) {
    VOID *Pool = nullptr;
    EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, Bytes.size(), &Pool);
    if (EFI_ERROR(Status)) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (!Bytes.empty()) {
      std::memcpy(Pool, Bytes.data(), Bytes.size());
    }
    *Buffer = Pool;
    *BufferSize = Bytes.size();
    return EFI_SUCCESS;
  }
  size_t Copy = std::min<size_t>(*BufferSize, Bytes.size());
  if (Copy != 0) {
    std::memcpy(*Buffer, Bytes.data(), Copy);
  }
  EFI_STATUS Status = Copy < Bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = Bytes.size();
  return Status;
}

// The file as it lies in a volume: each section with its common header,
// padded to the section alignment.
std::vector<uint8_t> FirmwareVolume::FileImage(const std::vector<Section> &Sections) const
{
  std::vector<uint8_t> Image;
  for (const Section &Entry : Sections) {
    while (Image.size() % SECTION_ALIGNMENT != 0) {
      Image.push_back(0);
    }
    size_t Size = std::min(Entry.Data.size() + sizeof(EFI_COMMON_SECTION_HEADER), MAX_SECTION_SIZE);
    Image.push_back(static_cast<uint8_t>(Size));
    Image.push_back(static_cast<uint8_t>(Size >> 8));
    Image.push_back(static_cast<uint8_t>(Size >> 16));
    Image.push_back(Entry.Type);
    Image.insert(Image.end(), Entry.Data.begin(), Entry.Data.begin() + (Size - sizeof(EFI_COMMON_SECTION_HEADER)));
  }
  return Image;
}

EFI_STATUS EFIAPI FirmwareVolume::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                      EFI_FV_ATTRIBUTES *Attributes)
{
  if (From(This) == nullptr || Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Attributes = EFI_FV2_READ_STATUS | EFI_FV2_LOCK_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                           VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                           EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus)
{
  FirmwareVolume *Volume = From(This);
  if (Volume == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto File = Volume->Files.find(*NameGuid);
  if (File == Volume->Files.end()) {
    return EFI_NOT_FOUND;
  }
  *FoundType = EFI_FV_FILETYPE_FREEFORM;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  std::vector<uint8_t> Image = Volume->FileImage(File->second);
  if (Buffer == nullptr) {
    *BufferSize = Image.size();  // a size query
    return EFI_SUCCESS;
  }
  return Volume->ReturnBytes(Image, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                              UINTN *BufferSize, UINT32 *AuthenticationStatus)
{
  FirmwareVolume *Volume = From(This);
  if (Volume == nullptr || NameGuid == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Volume->SectionReads++;
  auto File = Volume->Files.find(*NameGuid);
  if (File == Volume->Files.end()) {
    return EFI_NOT_FOUND;
  }
  UINTN Seen = 0;
  for (const Section &Entry : File->second) {
    if (Entry.Type != SectionType && SectionType != EFI_SECTION_ALL) {
      continue;
    }
    if (Seen++ == SectionInstance) {
      *AuthenticationStatus = 0;
      return Volume->ReturnBytes(Entry.Data, Buffer, BufferSize);
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolume::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                                            EFI_FV_WRITE_FILE_DATA *)
{
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolume::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                              EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                              EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size)
{
  FirmwareVolume *Volume = From(This);
  if (Volume == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Every file here is a free-form one; a search for another type finds none.
  if (*FileType != EFI_FV_FILETYPE_ALL && *FileType != EFI_FV_FILETYPE_FREEFORM) {
    return EFI_NOT_FOUND;
  }
  UINT64 Next;
  std::memcpy(&Next, Key, sizeof(Next));
  if (Next >= Volume->Files.size()) {
    return EFI_NOT_FOUND;
  }
  auto File = std::next(Volume->Files.begin(), static_cast<std::ptrdiff_t>(Next));
  *FileType = EFI_FV_FILETYPE_FREEFORM;
  *NameGuid = File->first;
  *Attributes = 0;
  *Size = Volume->FileImage(File->second).size();
  Next++;
  std::memcpy(Key, &Next, sizeof(Next));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolume::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN,
                                          const VOID *)
{
  return EFI_UNSUPPORTED;
}

}  // namespace Dxe
