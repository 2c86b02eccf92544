// Platform I/O set up before the driver's entry point: the LPC bridge's
// decode of the legacy ports, the super-I/O chip's serial device at COM1,
// the UART's line settings, and the chipset's ACPI I/O base.  COM1 must be
// usable before any driver prints to it, so this runs as a library
// constructor of the first image the firmware dispatches.
#include "PlatformSetupDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PlatformFixedPcds.h>
#include <Pi/PiHob.h>

namespace {

// PCI 00:1F.0, the LPC bridge, through the legacy configuration ports.
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
// Enable bit, bus 0, device 31, function 0, register 80h.
constexpr UINT32 LPC_IO_DECODE_ADDRESS = 0x8000F880;
// Register 80h: I/O decode ranges (COM A at 3F8h, COM B at 2F8h) in the low
// word, decode enables (COM A, COM B, LPT, floppy, keyboard controller,
// configuration ports 2Eh/2Fh and 4Eh/4Fh) in the high word.
constexpr UINT32 LPC_IO_DECODE_VALUE = 0x340F0010;

constexpr UINT8 LPC_DEVICE = 31;
constexpr UINT16 LPC_ACPI_BASE = 0x40;    // ACPI I/O base, 16 bits
constexpr UINT16 LPC_ACPI_CNTL = 0x44;    // bit 7: ACPI decode enable
constexpr UINT8 LPC_ACPI_CNTL_EN = 0x80;
constexpr UINT16 ACPI_IO_BASE = 0x400;

// Super-I/O chips: one answers at 4Eh/4Fh behind an enter/exit key, the
// other at 2Eh/2Fh without one.
constexpr UINT16 SIO_4E_INDEX = 0x4E;
constexpr UINT16 SIO_4E_DATA = 0x4F;
constexpr UINT8 SIO_4E_ENTER_KEY = 0x5A;
constexpr UINT8 SIO_4E_EXIT_KEY = 0xA5;
constexpr UINT8 SIO_4E_ID_REGISTER = 0x20;
constexpr UINT16 SIO_2E_INDEX = 0x2E;
constexpr UINT16 SIO_2E_DATA = 0x2F;
constexpr UINT8 SIO_LDN_REGISTER = 0x07;
constexpr UINT8 SIO_PRESENT_VALUE = 3;

struct SioPair {
  UINT8 Index;
  UINT8 Data;
};

// Logical device 2 of the 4Eh chip: base 3F8h, IRQ 4, activated.
constexpr SioPair Sio4eSerialRouting[] = {
    {0x07, 0x02}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
};
// Logical device 3 of the 2Eh chip: base 3F8h, IRQ 4, activated, then two
// global registers of the chip.
constexpr SioPair Sio2eSerialRouting[] = {
    {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01}, {0x2D, 0x00}, {0x29, 0x80},
};

// 16550 registers at COM1.
constexpr UINT16 UART_BASE = FIXED_PCD_COM1_BASE;
constexpr UINT16 UART_DLL = UART_BASE + 0;  // divisor low (DLAB set)
constexpr UINT16 UART_DLM = UART_BASE + 1;  // divisor high (DLAB set)
constexpr UINT16 UART_LCR = UART_BASE + 3;
constexpr UINT8 UART_LCR_DLAB = 0x80;
// 8 data bits, two stop bits, no parity.
constexpr UINT8 UART_LCR_8N2 = 0x07;
// 115,200 baud from the 1.8432 MHz clock.
constexpr UINT16 UART_DIVISOR_115200 = 1;

void WriteSioPairs(UINT16 IndexPort, UINT16 DataPort, const SioPair *Pairs, UINTN Count)
{
  for (UINTN Index = 0; Index < Count; Index++) {
    IoWrite8(IndexPort, Pairs[Index].Index);
    IoWrite8(DataPort, Pairs[Index].Data);
  }
}

BOOLEAN Sio4eAnswers(void)
{
  IoWrite8(SIO_4E_INDEX, SIO_4E_ENTER_KEY);
  IoWrite8(SIO_4E_INDEX, SIO_4E_ID_REGISTER);
  UINT8 Value = IoRead8(SIO_4E_DATA);
  IoWrite8(SIO_4E_INDEX, SIO_4E_EXIT_KEY);
  return Value == SIO_PRESENT_VALUE;
}

BOOLEAN Sio2eAnswers(void)
{
  IoWrite8(SIO_2E_INDEX, SIO_LDN_REGISTER);
  IoWrite8(SIO_2E_DATA, SIO_PRESENT_VALUE);
  return IoRead8(SIO_2E_DATA) == SIO_PRESENT_VALUE;
}

void RouteSerialPort(void)
{
  // Both chips are probed; the 4Eh chip wins when both answer.
  BOOLEAN Have4e = Sio4eAnswers();
  BOOLEAN Have2e = Sio2eAnswers();
  if (Have4e) {
    IoWrite8(SIO_4E_INDEX, SIO_4E_ENTER_KEY);
    WriteSioPairs(SIO_4E_INDEX, SIO_4E_DATA, Sio4eSerialRouting, ARRAY_SIZE(Sio4eSerialRouting));
    IoWrite8(SIO_4E_INDEX, SIO_4E_EXIT_KEY);
  } else if (Have2e) {
    WriteSioPairs(SIO_2E_INDEX, SIO_2E_DATA, Sio2eSerialRouting, ARRAY_SIZE(Sio2eSerialRouting));
  }
}

void InitializeUart(void)
{
  IoWrite8(UART_LCR, UART_LCR_DLAB | UART_LCR_8N2);
  IoWrite8(UART_DLM, (UINT8)(UART_DIVISOR_115200 >> 8));
  IoWrite8(UART_DLL, (UINT8)UART_DIVISOR_115200);
  IoWrite8(UART_LCR, UART_LCR_8N2);
}

void EnableAcpiBase(void)
{
  UINTN Cntl = SetupPciAddress(0, LPC_DEVICE, 0, LPC_ACPI_CNTL);
  if ((MmioRead8(Cntl) & LPC_ACPI_CNTL_EN) == 0) {
    MmioWrite16(SetupPciAddress(0, LPC_DEVICE, 0, LPC_ACPI_BASE), ACPI_IO_BASE);
    MmioOr8(Cntl, LPC_ACPI_CNTL_EN);
  }
}

}  // namespace

UINTN SetupPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register)
{
  return (UINTN)(mPciExpressBase + ((UINT64)Bus << 20) + ((UINT64)(Device & 0x1F) << 15) +
                 ((UINT64)(Function & 0x07) << 12) + (Register & 0xFFF));
}

const PlatformInfoHob *FindPlatformInfoHob(void)
{
  VOID *Hob = GetFirstGuidHob(&gPlatformInfoHobGuid);
  if (Hob == nullptr || GET_GUID_HOB_DATA_SIZE(Hob) < sizeof(PlatformInfoHob)) {
    return nullptr;
  }
  return (const PlatformInfoHob *)GET_GUID_HOB_DATA(Hob);
}

extern "C" EFI_STATUS EFIAPI SetupPlatformInitConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, LPC_IO_DECODE_ADDRESS);
  IoWrite32(PCI_CONFIG_DATA_PORT, LPC_IO_DECODE_VALUE);
  RouteSerialPort();
  InitializeUart();

  // The ECAM window sits where the platform initialisation put it, which
  // the setup record lets the user move (1, 2 or 3 GB): take it from the
  // platform information when it is there instead of assuming 2 GB, so the
  // writes below never land in RAM.
  mPciExpressBase = FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS;
  const PlatformInfoHob *Info = FindPlatformInfoHob();
  if (Info != nullptr) {
    UINT64 Base;
    CopyMem(&Base, &Info->MmcfgBase, sizeof(Base));
    if (Base != 0) {
      mPciExpressBase = Base;
    }
  }
  EnableAcpiBase();
  return EFI_SUCCESS;
}
