// PCI Express configuration through the memory-mapped ECAM window.
#include <Library/PciExpressLib.h>
#include <Hw/HwInterface.h>

#include "PciLibForms.h"

namespace {

struct EcamAccess {
  static constexpr UINTN FunctionSpace = 0x1000;

  static bool Valid(UINTN Address, UINTN Width)
  {
    // Anything past bus 255 would land outside the window, in whatever
    // the memory map puts above it.
    return Address < PCI_EXPRESS_LIB_SIZE && (Address & (Width - 1)) == 0;
  }

  template <typename T>
  static T Read(UINTN Address)
  {
    return static_cast<T>(HwMmioRead(FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS + Address, sizeof(T)));
  }

  template <typename T>
  static void Write(UINTN Address, T Value)
  {
    HwMmioWrite(FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS + Address, sizeof(T), Value);
  }
};

}  // namespace

extern "C" {

PCI_LIB_DEFINE_FORMS(PciExpress, EcamAccess, 8)
PCI_LIB_DEFINE_FORMS(PciExpress, EcamAccess, 16)
PCI_LIB_DEFINE_FORMS(PciExpress, EcamAccess, 32)

PCI_LIB_DEFINE_BUFFERS(PciExpress, EcamAccess)

}  // extern "C"
