// A driver image loaded into the test process, closed when done.
#pragma once
#include <Uefi/Uefi.h>

#include <dlfcn.h>

namespace SupportLibTest {

struct ProbeImage {
  explicit ProbeImage(const char *Path) : Module(dlopen(Path, RTLD_NOW | RTLD_LOCAL)) {}
  ~ProbeImage()
  {
    if (Module != nullptr) {
      dlclose(Module);
    }
  }
  ProbeImage(const ProbeImage &) = delete;
  ProbeImage &operator=(const ProbeImage &) = delete;

  EFI_IMAGE_ENTRY_POINT Entry() const
  {
    return Module == nullptr ? nullptr : reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Module, "_ModuleEntryPoint"));
  }
  void *Module;
};

}  // namespace SupportLibTest
