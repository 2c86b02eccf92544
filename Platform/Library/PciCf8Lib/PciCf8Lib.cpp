// PCI configuration through ports 0xCF8/0xCFC.
//
// The address register is shared by everything on the processor, so each
// access writes it and uses the data window with interrupts disabled; an
// interrupt handler that also reaches configuration space cannot move the
// address in between.
#include <Library/PciCf8Lib.h>
#include <Hw/HwInterface.h>

#include "PciLibForms.h"

namespace {

struct Cf8Access {
  static constexpr UINTN FunctionSpace = 0x100;

  static bool Valid(UINTN Address, UINTN Width)
  {
    // Bus 0..255 and a register in the first 256 bytes of the function.
    return Address < (1ULL << 28) && (Address & 0xF00) == 0 && (Address & (Width - 1)) == 0;
  }

  static UINT32 AddressValue(UINTN Address)
  {
    return static_cast<UINT32>(BIT31 | ((Address >> 4) & 0x00FFFF00) | (Address & 0xFC));
  }

  template <typename T>
  static T Read(UINTN Address)
  {
    BOOLEAN Interrupts = SaveAndDisableInterrupts();
    HwIoWrite(PCI_CF8_ADDRESS_PORT, 4, AddressValue(Address));
    auto Value = static_cast<T>(HwIoRead(static_cast<UINT16>(PCI_CF8_DATA_PORT + (Address & 3)), sizeof(T)));
    SetInterruptState(Interrupts);
    return Value;
  }

  template <typename T>
  static void Write(UINTN Address, T Value)
  {
    BOOLEAN Interrupts = SaveAndDisableInterrupts();
    HwIoWrite(PCI_CF8_ADDRESS_PORT, 4, AddressValue(Address));
    HwIoWrite(static_cast<UINT16>(PCI_CF8_DATA_PORT + (Address & 3)), sizeof(T), Value);
    SetInterruptState(Interrupts);
  }
};

}  // namespace

extern "C" {

PCI_LIB_DEFINE_FORMS(PciCf8, Cf8Access, 8)
PCI_LIB_DEFINE_FORMS(PciCf8, Cf8Access, 16)
PCI_LIB_DEFINE_FORMS(PciCf8, Cf8Access, 32)

PCI_LIB_DEFINE_BUFFERS(PciCf8, Cf8Access)

}  // extern "C"
