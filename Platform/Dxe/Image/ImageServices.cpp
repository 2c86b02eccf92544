#include "ImageServices.h"

#include <dlfcn.h>

#include <cstring>

namespace Dxe {

namespace {

// Boot-service entries are plain function pointers without a context argument, so the thunks find
// their object here. The constructor and Install both set it, and the latest wins.
ImageServices *gActive = nullptr;

// Exit() called from a running image unwinds back to the StartImage (or
// dispatch) that started it.
struct ImageExit {
  EFI_HANDLE Handle;
  EFI_STATUS Status;
};

// Reads byte by byte in little-endian order, so P needs no alignment: bytes 64 86 give 0x8664.
uint16_t Read16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Read32(const uint8_t *P) { return Read16(P) | (static_cast<uint32_t>(Read16(P + 2)) << 16); }

constexpr uint16_t IMAGE_FILE_MACHINE_X64 = 0x8664;
constexpr uint16_t PE32PLUS_MAGIC = 0x20B;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// Adds up the node lengths through the end node: a 12-byte node and the 4-byte end node give 16.
// Zero means a malformed path, which LoadImage reports as EFI_INVALID_PARAMETER.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  // Bounded walk: a node shorter than its header ends the path.
  const auto *P = reinterpret_cast<const uint8_t *>(Path);
  size_t Size = 0;
  for (int Nodes = 0; Nodes < 4096; Nodes++) {
    uint16_t Length = Read16(P + Size + 2);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    uint8_t Type = P[Size];
    uint8_t SubType = P[Size + 1];
    Size += Length;
    if (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Size;
    }
  }
  return 0;
}

EFI_STATUS EFIAPI ThunkLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                 VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
  return gActive->LoadImage(BootPolicy, Parent, Path, Source, SourceSize, ImageHandle);
}
EFI_STATUS EFIAPI ThunkStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  return gActive->StartImage(ImageHandle, ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI ThunkExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData)
{
  return gActive->Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI ThunkUnloadImage(EFI_HANDLE ImageHandle) { return gActive->UnloadImage(ImageHandle); }

}  // namespace

EFI_STATUS ParsePeImage(const void *Buffer, size_t Size, PeImageInfo *Info)
{
  const auto *B = static_cast<const uint8_t *>(Buffer);
  if (B == nullptr || Size < 0x40 || B[0] != 'M' || B[1] != 'Z') {
    return EFI_LOAD_ERROR;
  }
  uint32_t PeOffset = Read32(B + 0x3C);
  // PE signature (4) + COFF header (20) + the optional-header fields read below.
  if (PeOffset > Size || Size - PeOffset < 4 + 20 + 0x48) {
    return EFI_LOAD_ERROR;
  }
  const uint8_t *Pe = B + PeOffset;
  if (memcmp(Pe, "PE\0\0", 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  const uint8_t *Coff = Pe + 4;
  uint16_t Machine = Read16(Coff);
  uint16_t OptionalSize = Read16(Coff + 16);
  const uint8_t *Opt = Coff + 20;
  // The declared size must cover Subsystem, which ends at offset 70, and must itself end within
  // the buffer: 0x98 + 0xF0 = 0x188 fits in 0x200.
  if (OptionalSize < 0x48 || static_cast<size_t>(Opt - B) + OptionalSize > Size) {
    return EFI_LOAD_ERROR;
  }
  if (Read16(Opt) != PE32PLUS_MAGIC) {
    return EFI_UNSUPPORTED;
  }
  PeImageInfo Found;
  Found.Machine = Machine;
  Found.AddressOfEntryPoint = Read32(Opt + 16);
  Found.SizeOfImage = Read32(Opt + 56);
  Found.Subsystem = Read16(Opt + 68);
  // Filled in before the machine and subsystem checks, so the caller still gets the values of an
  // image they refuse. Earlier failures leave Info untouched.
  if (Info != nullptr) {
    *Info = Found;
  }
  if (Machine != IMAGE_FILE_MACHINE_X64) {
    return EFI_UNSUPPORTED;
  }
  if (Found.Subsystem != SUBSYSTEM_EFI_APPLICATION && Found.Subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      Found.Subsystem != SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    return EFI_UNSUPPORTED;
  }
  if (Found.SizeOfImage == 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

ImageServices::ImageServices(EFI_SYSTEM_TABLE *SystemTable) : St_(SystemTable) { gActive = this; }

ImageServices::~ImageServices()
{
  if (gActive == this) {
    gActive = nullptr;
  }
  // Driver images stay mapped until the process ends: their code may still
  // be referenced by protocols or events in a core that outlives this object.
}

void ImageServices::Install(EFI_BOOT_SERVICES &Bs)
{
  gActive = this;
  Bs.LoadImage = ThunkLoadImage;
  Bs.StartImage = ThunkStartImage;
  Bs.Exit = ThunkExit;
  Bs.UnloadImage = ThunkUnloadImage;
}

ImageServices::LoadedImage *ImageServices::Find(EFI_HANDLE Handle)
{
  for (auto &Image : Images_) {
    if (Image->Handle == Handle && Handle != nullptr) {
      return Image.get();
    }
  }
  return nullptr;
}

// Sets Image.Handle and Image.Protocol only when both the allocation and the installation succeed.
// Path and Base are stored as bare pointers, so their memory must outlive the protocol; LoadImage
// passes buffers owned by the record itself.
EFI_STATUS ImageServices::CreateImageHandle(LoadedImage &Image, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Base,
                                            UINT64 Size, UINT16 Subsystem)
{
  EFI_BOOT_SERVICES *Bs = St_->BootServices;
  VOID *Buffer = nullptr;
  EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL), &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Buffer);
  memset(Li, 0, sizeof(*Li));
  Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Li->ParentHandle = Image.Parent;
  Li->SystemTable = St_;
  Li->FilePath = Path;
  Li->ImageBase = Base;
  Li->ImageSize = Size;
  bool Runtime = Subsystem == SUBSYSTEM_EFI_RUNTIME_DRIVER;
  Li->ImageCodeType = Runtime ? EfiRuntimeServicesCode : EfiBootServicesCode;
  Li->ImageDataType = Runtime ? EfiRuntimeServicesData : EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  Status = Bs->InstallProtocolInterface(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, Li);
  if (EFI_ERROR(Status)) {
    Bs->FreePool(Li);
    return Status;
  }
  Image.Handle = Handle;
  Image.Protocol = Li;
  return EFI_SUCCESS;
}

EFI_STATUS ImageServices::DispatchDriver(const std::string &Path, std::string *Error, EFI_HANDLE *ImageHandle,
                                         const BeforeEntryFn &BeforeEntry)
{
  auto Image = std::make_unique<LoadedImage>();
  Image->Name = Path.substr(Path.find_last_of('/') + 1);
  // RTLD_NOW resolves function symbols here, so a missing one is a load error and not a crash in
  // the middle of the driver's run. RTLD_LOCAL keeps the driver's symbols out of the lookup for
  // images loaded later.
  void *Module = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Module == nullptr) {
    if (Error != nullptr) {
      *Error = dlerror();
    }
    return EFI_LOAD_ERROR;
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Module, "_ModuleEntryPoint"));
  if (Entry == nullptr) {
    if (Error != nullptr) {
      *Error = "image has no _ModuleEntryPoint";
    }
    dlclose(Module);
    return EFI_LOAD_ERROR;
  }
  Image->Module = Module;
  EFI_STATUS Status = CreateImageHandle(*Image, nullptr, reinterpret_cast<VOID *>(Entry), 0,
                                        SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  if (EFI_ERROR(Status)) {
    if (Error != nullptr) {
      *Error = "cannot create the image handle";
    }
    return Status;
  }
  // The record lives on the heap, so Raw stays valid after the move and when Images_ grows because
  // the entry point loads more images.
  LoadedImage *Raw = Image.get();
  Images_.push_back(std::move(Image));
  if (ImageHandle != nullptr) {
    *ImageHandle = Raw->Handle;
  }
  if (BeforeEntry) {
    BeforeEntry(Raw->Handle);
  }
  // Set before the call because Exit rejects an image that is not started. A driver whose entry
  // point fails stays recorded and mapped.
  Raw->Started = true;
  try {
    Status = Entry(Raw->Handle, St_);
  } catch (const ImageExit &Exit) {
    Status = Exit.Status;
  }
  Raw->ExitStatus = Status;
  return Status;
}

void ImageServices::RegisterStandIn(const std::vector<uint8_t> &Image, StandIn Fn)
{
  // The whole buffer is the key: registering the same bytes again replaces the function, and one
  // differing byte makes StartImage miss it.
  StandIns_[Image] = std::move(Fn);
}

// Validates, copies, consults the policy and only then publishes a handle. The earlier returns
// just drop the unpublished record, so there is nothing to undo.
EFI_STATUS ImageServices::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                    VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
  // The parent is any image: one of ours or the core's own.
  VOID *ParentImage = nullptr;
  if (ImageHandle == nullptr || Parent == nullptr ||
      St_->BootServices->HandleProtocol(Parent, &gEfiLoadedImageProtocolGuid, &ParentImage) != EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }
  if (Source == nullptr) {
    // Loading from a device path alone needs a file system: none here.
    return Path == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  auto Image = std::make_unique<LoadedImage>();
  const auto *Bytes = static_cast<const uint8_t *>(Source);
  // The copy lets the caller release Source after the call, and it is the key StartImage looks up.
  Image->Bytes.assign(Bytes, Bytes + SourceSize);
  Image->Parent = Parent;
  EFI_STATUS Status = ParsePeImage(Source, SourceSize, &Image->Pe);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Path != nullptr) {
    size_t PathSize = DevicePathSize(Path);
    if (PathSize == 0) {
      return EFI_INVALID_PARAMETER;
    }
    const auto *P = reinterpret_cast<const uint8_t *>(Path);
    Image->DevicePath.assign(P, P + PathSize);
  }
  if (Security_) {
    Image->SecurityStatus = Security_(Image->Bytes, Path);
    // Only a denial stops the load here. A violation is kept for StartImage to refuse, and any
    // other status counts as approval.
    if (Image->SecurityStatus == EFI_ACCESS_DENIED) {
      return EFI_ACCESS_DENIED;
    }
  }
  auto *StoredPath = Image->DevicePath.empty()
                         ? nullptr
                         : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image->DevicePath.data());
  Status = CreateImageHandle(*Image, StoredPath, Image->Bytes.data(), Image->Pe.SizeOfImage, Image->Pe.Subsystem);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *ImageHandle = Image->Handle;
  EFI_STATUS Security = Image->SecurityStatus;
  Images_.push_back(std::move(Image));
  // A violation still yields a handle (so the caller can unload it), but the
  // image can never be started.
  return Security == EFI_SECURITY_VIOLATION ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_STATUS ImageServices::StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  LoadedImage *Image = Find(ImageHandle);
  if (Image == nullptr || Image->Module != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Image->SecurityStatus == EFI_SECURITY_VIOLATION || Image->Started) {
    return EFI_SECURITY_VIOLATION;
  }
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  Image->Started = true;
  auto It = StandIns_.find(Image->Bytes);
  if (It == StandIns_.end()) {
    // Nothing can run this image's code in the host: report it as an image
    // whose entry point failed.
    Image->ExitStatus = EFI_UNSUPPORTED;
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status;
  try {
    Status = It->second(ImageHandle, St_);
  } catch (const ImageExit &Exit) {
    Status = Exit.Status;
  }
  Image->ExitStatus = Status;
  return Status;
}

// Returns only on error. Otherwise the exception unwinds the image's frames, running their
// destructors, and ExitStatus becomes the result of the start call.
EFI_STATUS ImageServices::Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData)
{
  LoadedImage *Image = Find(ImageHandle);
  if (Image == nullptr || !Image->Started) {
    return EFI_INVALID_PARAMETER;
  }
  throw ImageExit{ImageHandle, ExitStatus};
}

EFI_STATUS ImageServices::UnloadImage(EFI_HANDLE ImageHandle)
{
  LoadedImage *Image = Find(ImageHandle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Image->Started) {
    // Started images would need their own unload function; none of ours has one.
    return EFI_UNSUPPORTED;
  }
  EFI_BOOT_SERVICES *Bs = St_->BootServices;
  // The protocol is withdrawn before its memory is freed. The record goes last because the
  // protocol points into its Bytes and DevicePath.
  Bs->UninstallProtocolInterface(Image->Handle, &gEfiLoadedImageProtocolGuid, Image->Protocol);
  Bs->FreePool(Image->Protocol);
  for (auto It = Images_.begin(); It != Images_.end(); ++It) {
    if (It->get() == Image) {
      Images_.erase(It);
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace Dxe
