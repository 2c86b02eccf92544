// Debug messages to the debug port.  The port takes one byte per write and
// never reports busy, so there is nothing to wait for.
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Hw/HwInterface.h>

extern "C" {

BOOLEAN EFIAPI DebugPrintEnabled(void) { return TRUE; }
BOOLEAN EFIAPI DebugAssertEnabled(void) { return TRUE; }

void EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description)
{
  DebugPrint(DEBUG_ERROR, "ASSERT %a(%lu): %a\n", FileName, static_cast<UINT64>(LineNumber), Description);
  FwAssertFailed(FileName, LineNumber, Description);
}

BOOLEAN EFIAPI DebugPrintLevelEnabled(UINTN ErrorLevel)
{
  return (ErrorLevel & DEBUG_LIB_PRINT_LEVEL) != 0 ? TRUE : FALSE;
}

void EFIAPI DebugVPrint(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker)
{
  if (Format == nullptr || !DebugPrintLevelEnabled(ErrorLevel)) {
    return;
  }
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  UINTN Length = AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  for (UINTN Index = 0; Index < Length; Index++) {
    HwIoWrite(DEBUG_LIB_PORT, 1, static_cast<UINT8>(Buffer[Index]));
  }
}

void EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...)
{
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugVPrint(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

}  // extern "C"
