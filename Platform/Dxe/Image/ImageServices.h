// Images: loading driver images into the host process and the UEFI image
// services (LoadImage, StartImage, Exit, UnloadImage).
//
// A driver of this project is built as a shared object whose entry point is
// _ModuleEntryPoint.  DispatchDriver loads it with its own copy of every
// library (its own gImageHandle, gST, gBS, ...), gives it an image handle
// carrying EFI_LOADED_IMAGE_PROTOCOL and calls the entry point.
//
// LoadImage takes PE32+ buffers (option-ROM drivers, for example): the
// headers are checked and the image is recorded; StartImage runs the host
// stand-in registered for that image, since a host process cannot execute
// firmware code for another ABI.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Dxe {

// What the PE32+ header check found.
struct PeImageInfo {
  uint16_t Machine = 0;
  uint16_t Subsystem = 0;
  uint32_t SizeOfImage = 0;
  uint32_t AddressOfEntryPoint = 0;
};

// Checks a PE32+ image: DOS and PE signatures, an optional header that fits,
// machine x64, a UEFI subsystem.  EFI_LOAD_ERROR for a malformed image,
// EFI_UNSUPPORTED for another machine or subsystem.
EFI_STATUS ParsePeImage(const void *Buffer, size_t Size, PeImageInfo *Info);

class ImageServices {
 public:
  // Runs in place of a loaded image's code; gets the image's handle and the
  // system table, like an entry point.
  using StandIn = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)>;
  // Judges an image before it is loaded (the security architecture's hook):
  // EFI_SUCCESS, EFI_SECURITY_VIOLATION (image loaded but not startable) or
  // EFI_ACCESS_DENIED (image refused).
  using SecurityPolicy = std::function<EFI_STATUS(const std::vector<uint8_t> &Image,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Path)>;

  struct LoadedImage {
    EFI_HANDLE Handle = nullptr;
    EFI_HANDLE Parent = nullptr;
    std::string Name;                 // file name of a driver image, or "" for a buffer
    std::vector<uint8_t> Bytes;       // PE32+ buffer given to LoadImage
    std::vector<uint8_t> DevicePath;  // copy of the file path given to LoadImage
    PeImageInfo Pe;
    EFI_STATUS SecurityStatus = EFI_SUCCESS;
    bool Started = false;
    EFI_STATUS ExitStatus = EFI_SUCCESS;
    void *Module = nullptr;           // dlopen handle of a driver image
    EFI_LOADED_IMAGE_PROTOCOL *Protocol = nullptr;
  };

  explicit ImageServices(EFI_SYSTEM_TABLE *SystemTable);
  ~ImageServices();

  // Fills LoadImage, StartImage, Exit and UnloadImage.
  void Install(EFI_BOOT_SERVICES &Bs);

  // Loads the driver image at Path and runs its entry point.  The status is
  // the entry point's; EFI_LOAD_ERROR (with Error set) when the file is not a
  // loadable image.
  // BeforeEntry runs once the image handle exists and before the entry
  // point: what an image loader installs from the image's own resources
  // (the package list of its forms, for example) goes in there.
  using BeforeEntryFn = std::function<void(EFI_HANDLE ImageHandle)>;
  EFI_STATUS DispatchDriver(const std::string &Path, std::string *Error, EFI_HANDLE *ImageHandle = nullptr,
                            const BeforeEntryFn &BeforeEntry = nullptr);

  void RegisterStandIn(const std::vector<uint8_t> &Image, StandIn Fn);
  void SetSecurityPolicy(SecurityPolicy Policy) { Security_ = std::move(Policy); }

  const std::vector<std::unique_ptr<LoadedImage>> &Images() const { return Images_; }
  LoadedImage *Find(EFI_HANDLE Handle);

  // Boot-service entry points (also reachable through the table).
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                       UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);

 private:
  EFI_STATUS CreateImageHandle(LoadedImage &Image, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Base, UINT64 Size,
                               UINT16 Subsystem);

  EFI_SYSTEM_TABLE *St_;
  std::vector<std::unique_ptr<LoadedImage>> Images_;
  std::map<std::vector<uint8_t>, StandIn> StandIns_;
  SecurityPolicy Security_;
};

}  // namespace Dxe
